import { describe, expect, it, vi } from 'vitest';
import type { Notifier } from '../../shared/notifier';
import { normalizeSongs, runSearch, type SearchDeps } from './searchData';

function deps(search: SearchDeps['search']) {
  const log: string[] = [];
  const notify = {
    warning: (t: string) => log.push(`warning:${t}`),
    info: (t: string) => log.push(`info:${t}`),
    error: (t: string) => log.push(`error:${t}`),
  } as unknown as Notifier;
  const busy: boolean[] = [];
  return { log, busy, d: { search: vi.fn(search), notify, setBusy: (b: boolean) => busy.push(b) } };
}

const hit = { id: 'kw_1', source: 'kw', name: '晴天', singer: '周杰伦', album: '', duration: 269, cover: '', songmid: '1', types: ['128k'] };

describe('runSearch', () => {
  it('warns on a blank word and asks nothing', async () => {
    const { log, busy, d } = deps(async () => ({ list: [], total: 0 }));
    expect(await runSearch('   ', 'all', d)).toBeNull();
    expect(d.search).not.toHaveBeenCalled();
    expect(log).toEqual(['warning:请输入搜索歌曲名或歌手名']);
    expect(busy).toEqual([]);
  });

  it('asks page 1 of 40 and returns the hits', async () => {
    const { log, busy, d } = deps(async () => ({ list: [hit], total: 1 }));
    expect(await runSearch('晴天', 'kg', d)).toEqual([hit]);
    expect(d.search).toHaveBeenCalledWith('晴天', 'kg', 1, 40);
    expect(log).toEqual([]);
    expect(busy).toEqual([true, false]);
  });

  it('returns an empty list with a hint when nothing is found', async () => {
    const { log, d } = deps(async () => ({ list: [], total: 0 }));
    expect(await runSearch('zzz', 'all', d)).toEqual([]);
    expect(log).toEqual(['info:未找到相关歌曲，换个关键词或源试试看吧']);
  });

  it.each([
    [new Error('HTTP 502'), 'error:搜索失败: HTTP 502'],
    [new Error(''), 'error:搜索失败: 网络异常'],
    [undefined, 'error:搜索失败: 网络异常'],
  ])('failure %#: keeps the list and reports', async (err, text) => {
    const { log, busy, d } = deps(async () => Promise.reject(err));
    expect(await runSearch('晴天', 'all', d)).toBeNull();
    expect(log).toEqual([text]);
    expect(busy).toEqual([true, false]);
  });
});

describe('normalizeSongs', () => {
  it('keeps drawable hits and turns odd fields into text', () => {
    const out = normalizeSongs([null, 5, { ...hit, name: 7, types: 'flac', duration: 'x' }]);
    expect(out).toHaveLength(1);
    expect(out[0]).toMatchObject({ name: '7', types: [], duration: 0 });
    expect(normalizeSongs({ list: 1 })).toEqual([]);
  });
});
