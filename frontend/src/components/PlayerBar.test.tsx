import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import type { SearchSong } from '../types';
import { PlayerBar } from './PlayerBar';

const song: SearchSong = {
  id: 'kw_1', source: 'kw', name: '晴天', singer: '周杰伦', album: '', duration: 269, cover: '', songmid: '1', types: [],
};

describe('PlayerBar', () => {
  it.each([
    ['idle', null, null],
    ['playing', song, 'blob:x'],
  ])('names its sliders and buttons when %s, icons left out', (_, current, url) => {
    const html = renderToStaticMarkup(<PlayerBar currentSong={current} audioUrl={url} onClose={() => {}} />);
    const sliders = [...html.matchAll(/<div [^>]*role="slider"[^>]*>/g)].map((m) => /aria-label="([^"]*)"/.exec(m[0])?.[1]);
    expect(sliders).toEqual(['播放进度', '音量']);
    expect(html).toMatch(/<button [^>]*aria-label="播放"/);
    expect(html).not.toMatch(/<[a-z]+ (?![^>]*aria-hidden="true")[^>]*role="img"/);
  });
});
