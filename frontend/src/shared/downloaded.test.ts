import { describe, expect, it, vi } from 'vitest';
import type { SearchSong } from '../types';
import { existingFiles, type ExistingFile } from '../api';
import { downloadBaseName, downloadedHint, lookupDownloaded } from './downloaded';

function song(id: string, name: string, singer: string, album = ''): SearchSong {
  return { id, source: 'wy', name, singer, album, duration: 200, cover: '', songmid: id, types: [] };
}

describe('downloadBaseName', () => {
  it.each([
    ['{singer} - {name}', song('1', '晴天', '周杰伦'), '周杰伦 - 晴天'],
    ['{name}', song('1', ' 晴天 ', '周杰伦'), '晴天'],
    // A blank rule result falls back to what the service names an order without one.
    ['{name}', song('1', '  ', '周杰伦'), '周杰伦'],
    ['{album}', song('1', '晴天', '周杰伦'), '周杰伦 - 晴天'],
    ['{album}', song('1', '晴天', ''), '晴天'],
    ['{album}', song('1', '', ''), ''],
    ['{singer} - {name}', song('1', '', ''), '-'],
  ])('%s of %j -> %s', (pattern, s, want) => expect(downloadBaseName(pattern, s)).toBe(want));
});

describe('lookupDownloaded', () => {
  const flac: ExistingFile = { file: '周杰伦 - 晴天.flac', format: 'flac', size: 10 };

  it('asks once with each name once and maps the answer back to every song of that name', async () => {
    const ask = vi.fn(async () => new Map([['周杰伦 - 晴天', flac]]));
    const songs = [song('a', '晴天', '周杰伦'), song('b', '晴天', '周杰伦'), song('c', '七里香', '周杰伦')];
    const found = await lookupDownloaded(songs, '/music', '{singer} - {name}', ask);
    expect(ask).toHaveBeenCalledTimes(1);
    expect(ask).toHaveBeenCalledWith('/music', ['周杰伦 - 晴天', '周杰伦 - 七里香']);
    expect([...found]).toEqual([
      ['a', flac],
      ['b', flac],
    ]);
  });

  it('asks nothing for songs without a name', async () => {
    const ask = vi.fn();
    expect((await lookupDownloaded([song('d', '', '')], '/m', '{album}', ask)).size).toBe(0);
    expect(ask).not.toHaveBeenCalled();
  });
});

describe('downloadedHint', () => {
  it.each([
    [{ file: 'a.flac', format: 'flac', size: 31457280 }, 240, '已下载：a.flac\nFLAC 无损，30.00 MB'],
    [{ file: 'a.mp3', format: 'mp3', size: 9600000 }, 240, '已下载：a.mp3\nMP3 约 320 kbps，9.16 MB'],
    [{ file: 'a.mp3', format: 'mp3', size: 3840000 }, 0, '已下载：a.mp3\nMP3，3.66 MB'],
  ])('%j over %d s', (file, seconds, want) => expect(downloadedHint(file, seconds)).toBe(want));
});

describe('existingFiles', () => {
  it('sends the folder and the names, in requests of at most the limit, and keeps well-formed entries', async () => {
    const bodies: Array<{ saveDir: string; names: string[] }> = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      expect(url).toBe('/api/existing-files');
      expect(init.method).toBe('POST');
      const body = JSON.parse(String(init.body));
      bodies.push(body);
      const existing = Object.fromEntries(
        body.names.filter((n: string) => n !== 'b').map((n: string) => [n, { file: `${n}.mp3`, format: 'mp3', size: 1 }]),
      );
      existing.junk = 'not an entry';
      return new Response(JSON.stringify({ existing }), { status: 200 });
    });
    const found = await existingFiles('/m', ['a', 'b', 'c'], undefined, 2);
    expect(bodies).toEqual([
      { saveDir: '/m', names: ['a', 'b'] },
      { saveDir: '/m', names: ['c'] },
    ]);
    expect([...found.keys()]).toEqual(['a', 'c']);
    vi.unstubAllGlobals();
  });

  it('fails on a refusal and on an answer of the wrong shape', async () => {
    for (const res of [new Response('文件名过多：一次最多 5000 个\n', { status: 400 }), new Response('[]', { status: 200 })]) {
      vi.stubGlobal('fetch', async () => res);
      await expect(existingFiles('/m', ['a'])).rejects.toThrow();
    }
    vi.unstubAllGlobals();
  });
});
