import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetPlatformHostsForTest } from '../api';
import { DEFAULT_PLATFORM_HOSTS } from '../api';
import { MusicApi, isValidPlatformId, kuwoLyricLines, mapKuWo, mapTencent, playlistId } from './index';

const HOSTS = {
  ...DEFAULT_PLATFORM_HOSTS,
  kuwoSearch: 'http://kw.test',
  kugouSearch: 'http://kg.test',
  neteaseWeb: 'http://wy.test',
  kuwoMobile: 'http://kwm.test',
  kuwoImage: 'https://img.test',
  qqApi: 'http://qq.test',
  qqWeb: 'https://y.test',
};

type Route = (url: URL, init?: RequestInit) => Response | Promise<Response>;
let routes: [string, Route][] = [];
let seen: string[] = [];
const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

function serve(prefix: string, route: Route) {
  routes.push([prefix, route]);
}

beforeEach(() => {
  routes = [];
  seen = [];
  resetPlatformHostsForTest();
  serve('/api/platform-hosts', () => json(HOSTS));
  vi.stubGlobal('fetch', async (input: string, init?: RequestInit) => {
    const url = new URL(input, 'http://127.0.0.1:45678');
    seen.push(`${init?.method ?? 'GET'} ${url.origin === 'http://127.0.0.1:45678' ? '' : url.origin}${url.pathname}${url.search}`);
    for (const [prefix, route] of routes) {
      const local = url.origin === 'http://127.0.0.1:45678';
      if (prefix.startsWith('/') ? local && url.pathname === prefix : (url.origin + url.pathname).startsWith(prefix)) {
        return route(url, init);
      }
    }
    throw new TypeError('Failed to fetch');
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const kwSong = (name: string, singer: string, id = '1') => ({ SONGNAME: name, ARTIST: singer, DC_TARGETID: `MUSIC_${id}`, MINFO: '' });

describe('search', () => {
  it('asks nothing for a blank keyword', async () => {
    expect(await MusicApi.search('   ')).toEqual({ list: [], total: 0 });
    expect(seen).toEqual([]);
  });

  it('returns the service answer unchanged when it has songs', async () => {
    const answer = { list: [{ id: 'tx_1', name: 'x' }], total: 99, extra: 1 };
    serve('/api/search', () => json(answer));
    expect(await MusicApi.search('晴天 x', 'tx', 2, 40)).toEqual(answer);
    expect(seen).toEqual(['GET /api/search?keyword=%E6%99%B4%E5%A4%A9+x&source=tx&page=2&pagesize=40']);
  });

  it('merges KuWo, KuGou and NetEase when the service finds nothing', async () => {
    serve('/api/search', () => json({ list: [], total: 0 }));
    serve('http://kw.test/r.s', () => json({ abslist: [kwSong('晴天', 'Jay', '7'), kwSong('Unique', 'A')], TOTAL: '500' }));
    serve('http://kg.test/', () => json({ data: { info: [{ songname: '晴天', singername: 'JAY', hash: 'H' }, { songname: 'Kg', singername: 'B', hash: 'H2' }] } }));
    serve('http://wy.test/', () => new Response('not json'));
    const r = await MusicApi.search('晴天', 'all', 1, 40);
    expect(r.list.map((s) => s.id)).toEqual(['kw_7', 'kw_1', 'kg_H2']);
    expect(r.total).toBe(9);
    expect(seen).toContain('GET http://kw.test/r.s?client=kt&all=%E6%99%B4%E5%A4%A9&pn=0&rn=20&vipver=1&ft=music&encoding=utf8&rformat=json&mobi=1');
    expect(seen).toContain('GET http://kg.test/api/v3/search/song?format=json&keyword=%E6%99%B4%E5%A4%A9&page=1&pagesize=10&showtype=1');
    expect(seen).toContain('POST http://wy.test/api/search/get/web?csrf_token=');
    expect(seen.some((s) => s.includes('qq.test'))).toBe(false);
  });

  it('warns on a failed service call and fails with a single failing platform', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    serve('http://qq.test/', () => json({}, 503));
    await expect(MusicApi.search('a', 'tx')).rejects.toThrow('QQ 音乐搜索失败（HTTP 503）');
    expect(warn.mock.calls[0][0]).toBe('后端搜索接口调用失败，尝试备用链路:');
    routes.pop();
    serve('http://qq.test/', () => json({ code: 1 }));
    await expect(MusicApi.search('a', 'tx')).rejects.toThrow('QQ 音乐搜索返回了无效数据');
    expect(await MusicApi.search('a', 'mg')).toEqual({ list: [], total: 0 });
  });

  it('sends the NetEase search as a form', async () => {
    serve('/api/search', () => json({}, 500));
    let body = '';
    serve('http://wy.test/', (_, init) => {
      body = String(init?.body);
      return json({ result: { songs: [{ id: 5, name: 'n', artists: [{ name: 'a' }, { name: 'b' }], album: { name: 'al', picUrl: 'p' }, duration: 269999 }], songCount: 77 } });
    });
    const r = await MusicApi.search('a b', 'wy', 3, 10);
    expect(body).toBe('s=a%20b&type=1&offset=20&total=true&limit=10');
    expect(r).toEqual({
      list: [{ id: 'wy_5', source: 'wy', name: 'n', singer: 'a, b', album: 'al', duration: 269, cover: 'p', songmid: '5', types: ['128k', '320k', 'flac'] }],
      total: 77,
    });
  });
});

describe('platform mappings', () => {
  it('maps KuWo hits with defaults, qualities and the large cover', () => {
    const r = mapKuWo(
      {
        abslist: [
          { DC_TARGETID: 'MUSIC_123', SONGNAME: '', DURATION: '269', MINFO: 'level:ff,bitrate:320,format:mp3;level:ff,bitrate:2000,format:flac', web_albumpic_short: '120/s4s12/1/2.jpg' },
          { DC_TARGETID: '9', SONGNAME: 'x', ARTIST: 'y', ALBUM: 'z', DURATION: 'n/a', hts_MVPIC: 'https://mv.example/p.jpg', web_albumpic_short: '' },
        ],
      },
      HOSTS,
    );
    expect(r.total).toBe(2);
    expect(r.list[0]).toEqual({ id: 'kw_123', source: 'kw', name: '未知曲目', singer: '群星', album: '未知专辑', duration: 269, cover: 'https://img.test/star/albumcover/500/s4s12/1/2.jpg', songmid: '123', types: ['128k', '320k', 'flac'] });
    expect(r.list[1]).toMatchObject({ id: 'kw_9', duration: 0, cover: 'https://mv.example/p.jpg', types: ['128k'] });
  });

  it('maps QQ Music hits and drops bad identifiers', () => {
    const r = mapTencent(
      {
        code: 0,
        data: {
          song: {
            totalnum: 300,
            list: [
              { mid: 'bad-mid', name: 'x' },
              { mid: 'A'.repeat(33), name: 'x' },
              { mid: '0039MnYb0qxYhV', title: 'T', singer: [{ name: 'a' }, { name: 'b' }], album: { mid: '000MkMni19ClKG', name: 'al' }, file: { media_mid: '003', size_128mp3: 0, size_320mp3: 0, size_flac: 0 }, interval: 269 },
              { mid: 'M2', name: 'n', file: { size_320mp3: 1, size_flac: 2, media_mid: 'x y' }, album: { mid: '' } },
            ],
          },
        },
      },
      HOSTS,
    );
    expect(r.total).toBe(300);
    expect(r.list).toEqual([
      { id: 'tx_0039MnYb0qxYhV', source: 'tx', name: 'T', singer: 'a / b', album: 'al', duration: 269, cover: 'https://y.test/music/photo_new/T002R500x500M000000MkMni19ClKG.jpg', songmid: '0039MnYb0qxYhV', strMediaMid: '003', albumMid: '000MkMni19ClKG', types: ['128k'] },
      { id: 'tx_M2', source: 'tx', name: 'n', singer: '群星', album: '', duration: 0, cover: '', songmid: 'M2', types: ['320k', 'flac'] },
    ]);
  });

  it.each([
    ['abc123', true],
    ['A'.repeat(32), true],
    ['A'.repeat(33), false],
    ['', false],
    ['ab_c', false],
    ['中文', false],
    [123, false],
  ])('platform id %#', (v, ok) => {
    expect(isValidPlatformId(v)).toBe(ok);
  });
});

describe('playlists', () => {
  it.each([
    ['https://music.163.com/playlist?id=3778678&userid=1', '3778678'],
    ['https://music.163.com/#/playlist?app_version=8.0&id=19723756', '19723756'],
    ['https://y.music.163.com/m/playlist/991319590', '163'],
    ['  3779629 ', '3779629'],
    ['no digits', 'no digits'],
  ])('id of %s', (input, id) => {
    expect(playlistId(input)).toBe(id);
  });

  it('asks the service first and the platform only when the service fails', async () => {
    serve('/api/playlist', () => json({ list: [{ id: 'wy_1' }], total: 1 }));
    expect(await MusicApi.parseNetEasePlaylist('https://music.163.com/playlist?id=42')).toEqual([{ id: 'wy_1' }]);
    expect(seen).toEqual(['GET /api/playlist?id=42']);

    routes = [['/api/platform-hosts', () => json(HOSTS)]];
    serve('/api/playlist', () => new Response('歌单获取失败', { status: 502 }));
    serve('http://wy.test/api/playlist/detail', () => json({ result: { tracks: [{ id: 1, artists: [] }] } }));
    const list = await MusicApi.parseNetEasePlaylist('42');
    expect('name' in list[0]).toBe(false);
    expect(list[0]).toMatchObject({ id: 'wy_1', singer: '群星' });
  });

  it('fails with the service reason when the platform cannot be reached either', async () => {
    serve('/api/playlist', () => new Response('歌单获取失败\n', { status: 502 }));
    await expect(MusicApi.parseNetEasePlaylist('42')).rejects.toThrow('歌单获取失败');
  });
});

describe('lyrics', () => {
  it.each([
    [[{ time: '0', lineLyric: 'a' }], '[00:00.00]a'],
    [[{ time: '65.5', lineLyric: 'b' }, { time: 'x' }], '[01:05.50]b\n[00:00.00]'],
    [[{ time: '3725.129', lineLyric: 'c' }], '[62:05.12]c'],
  ])('KuWo lines %#', (rows, want) => {
    expect(kuwoLyricLines(rows)).toBe(want);
  });

  it('takes the service lyric when it has one', async () => {
    serve('/api/lyric', () => json({ lyric: '[00:01.00]x' }));
    expect(await MusicApi.fetchLyric({ source: 'kw', songmid: '1', name: '晴天', singer: 'J' })).toBe('[00:01.00]x');
    expect(seen).toEqual(['GET /api/lyric?source=kw&songmid=1&title=%E6%99%B4%E5%A4%A9&singer=J']);
  });

  it('tries KuWo with a KuGou hash and gives up quietly', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    serve('/api/lyric', () => json({ lyric: '  ' }));
    expect(await MusicApi.fetchLyric({ source: 'kg', songmid: 'ABCDEF' })).toBe('');
    expect(seen.slice(-1)).toEqual(['GET http://kwm.test/newh5/singles/songinfoandlrc?musicId=ABCDEF']);
    expect(warn.mock.calls[0][0]).toBe('获取歌词失败:');
  });

  it('asks NetEase, then KuWo, and a failed NetEase request ends the search', async () => {
    serve('http://wy.test/api/song/lyric', () => json({ lrc: { lyric: '' } }));
    serve('http://kwm.test/', () => json({ data: { lrclist: [{ time: '1.5', lineLyric: '词' }] } }));
    expect(await MusicApi.fetchLyric({ source: 'kw', songmid: 'MUSIC_77' })).toBe('[00:01.50]词');
    expect(await MusicApi.fetchLyric({ source: 'wy', songmid: '77' })).toBe('[00:01.50]词');
    routes[1] = ['http://wy.test/api/song/lyric', () => Promise.reject(new TypeError('Failed to fetch'))];
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    seen = [];
    expect(await MusicApi.fetchLyric({ source: 'wy', songmid: '77' })).toBe('');
    expect(seen.some((s) => s.includes('kwm.test'))).toBe(false);
  });
});
