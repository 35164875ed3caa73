import { describe, expect, it, vi } from 'vitest';
import type { Notifier } from '../../shared/notifier';
import { PLAYLIST_PRESETS, runPlaylistParse } from './playlistData';

function deps(parse: (input: string) => Promise<unknown>) {
  const log: string[] = [];
  const notify = {
    warning: (t: string) => log.push(`warning:${t}`),
    success: (t: string) => log.push(`success:${t}`),
    error: (t: string) => log.push(`error:${t}`),
  } as unknown as Notifier;
  return { log, d: { parse: vi.fn(parse) as never, notify, setBusy: () => {} } };
}

const track = (id: string) => ({ id, source: 'wy', name: id, singer: 's', album: '', duration: 1, cover: '', songmid: id, types: [] });

describe('runPlaylistParse', () => {
  it('warns on blank input', async () => {
    const { log, d } = deps(async () => []);
    expect(await runPlaylistParse(' ', d)).toBeNull();
    expect(log).toEqual(['warning:请输入歌单链接或歌单 ID']);
  });

  it('returns the tracks and counts them', async () => {
    const { log, d } = deps(async () => [track('1'), track('2')]);
    const out = await runPlaylistParse('991319590', d);
    expect(out?.map((t) => t.id)).toEqual(['1', '2']);
    expect(log).toEqual(['success:成功解析歌单！共获取到 2 首歌曲']);
  });

  it.each([
    ['no tracks', []],
    ['no song records', [null, 7]],
    ['an answer that is no list', {}],
  ])('warns, not succeeds, on a playlist with %s', async (_, list) => {
    const { log, d } = deps(async () => list);
    expect(await runPlaylistParse('991319590', d)).toEqual([]);
    expect(log).toEqual(['warning:歌单中没有可获取的歌曲，请检查链接或换一个歌单']);
  });

  it.each([
    [new Error('歌单不存在'), 'error:歌单解析失败: 歌单不存在'],
    [null, 'error:歌单解析失败: 网络或格式错误'],
  ])('failure %#', async (err, text) => {
    const { log, d } = deps(async () => Promise.reject(err));
    expect(await runPlaylistParse('x', d)).toBeNull();
    expect(log).toEqual([text]);
  });

  it('has the rap chart preset', () => {
    expect(PLAYLIST_PRESETS.find((p) => p.label === '说唱榜')?.id).toBe('991319590');
  });
});
