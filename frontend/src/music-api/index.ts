// Searching, playlist import and lyrics for the views. The local service is always asked
// first; the platforms' public web interfaces are asked directly from the page only when the
// service fails or finds nothing. Results always have the service's song shape.

import * as api from '../api';
import type { PlatformHosts, SearchResult, SearchSong } from '../types';

const DEFAULT_TITLE = '未知曲目';
const DEFAULT_SINGER = '群星';
const DEFAULT_KUWO_ALBUM = '未知专辑';
const QQ_TIMEOUT_MS = 8_000;

type Obj = Record<string, unknown>;

function obj(v: unknown): Obj {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {};
}
function arr(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}
function text(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'bigint') return String(v);
  return '';
}
function int(v: unknown): number {
  const n = parseInt(text(v), 10);
  return Number.isFinite(n) ? n : 0;
}
function orDefault(v: unknown, fallback: string): string {
  return text(v) || fallback;
}

export function isValidPlatformId(v: unknown): v is string {
  return typeof v === 'string' && /^[A-Za-z0-9]{1,32}$/.test(v);
}

const enc = encodeURIComponent;

async function getJSONDirect(url: string, init?: RequestInit): Promise<unknown> {
  const res = await fetch(url, init);
  return JSON.parse(await res.text());
}

// ---- platform mappings (pure: exported for tests) ---------------------------------------

export function mapKuWo(json: unknown, hosts: PlatformHosts): SearchResult {
  const list = arr(obj(json).abslist).map((raw): SearchSong => {
    const s = obj(raw);
    const songmid = text(s.DC_TARGETID).replace(/^MUSIC_/, '');
    const minfo = text(s.MINFO);
    const types = ['128k'];
    if (minfo.includes('bitrate:320')) types.push('320k');
    if (minfo.includes('format:flac')) types.push('flac');
    let cover = '';
    const short = text(s.web_albumpic_short);
    if (short) {
      cover = `${hosts.kuwoImage}/star/albumcover/${short}`.replace('/120/', '/500/').replace('/240/', '/500/');
    } else {
      cover = text(s.hts_MVPIC);
    }
    return {
      id: `kw_${songmid}`,
      source: 'kw',
      name: orDefault(s.SONGNAME, DEFAULT_TITLE),
      singer: orDefault(s.ARTIST, DEFAULT_SINGER),
      album: orDefault(s.ALBUM, DEFAULT_KUWO_ALBUM),
      duration: int(s.DURATION),
      cover,
      songmid,
      types,
    };
  });
  const total = parseInt(text(obj(json).TOTAL), 10);
  return { list, total: Number.isFinite(total) ? total : list.length };
}

export function mapKuGou(json: unknown): SearchResult {
  const data = obj(obj(json).data);
  const list = arr(data.info).map((raw): SearchSong => {
    const s = obj(raw);
    const hash = text(s.hash);
    const types = ['128k', '320k'];
    if (text(s.sqhash) || text(s['320hash'])) types.push('flac');
    return {
      id: `kg_${hash}`,
      source: 'kg',
      name: orDefault(s.songname, DEFAULT_TITLE),
      singer: orDefault(s.singername, DEFAULT_SINGER),
      album: text(s.album_name),
      duration: int(s.duration),
      cover: '',
      songmid: hash,
      types,
      hash,
    };
  });
  return { list, total: typeof data.total === 'number' ? data.total : list.length };
}

// One NetEase song; `keepMissingName` leaves a track without a name nameless (playlists).
export function mapNetEaseSong(raw: unknown, keepMissingName = false): SearchSong {
  const s = obj(raw);
  const id = text(s.id);
  const album = obj(s.album);
  const song: SearchSong = {
    id: `wy_${id}`,
    source: 'wy',
    name: orDefault(s.name, DEFAULT_TITLE),
    singer: orDefault(
      arr(s.artists)
        .map((a) => text(obj(a).name))
        .join(', '),
      DEFAULT_SINGER,
    ),
    album: text(album.name),
    duration: Math.floor((Number(s.duration) || 0) / 1000),
    cover: text(album.picUrl),
    songmid: id,
    types: ['128k', '320k', 'flac'],
  };
  if (keepMissingName && s.name === undefined) delete (song as Partial<SearchSong>).name;
  return song;
}

export function mapNetEase(json: unknown): SearchResult {
  const result = obj(obj(json).result);
  const list = arr(result.songs).map((s) => mapNetEaseSong(s));
  return { list, total: typeof result.songCount === 'number' ? result.songCount : list.length };
}

export function mapTencent(json: unknown, hosts: PlatformHosts): SearchResult {
  const root = obj(json);
  const song = obj(obj(root.data).song);
  if (root.code !== 0 || !Array.isArray(song.list)) throw new Error('QQ 音乐搜索返回了无效数据');
  const list: SearchSong[] = [];
  for (const raw of song.list) {
    const s = obj(raw);
    if (!isValidPlatformId(s.mid)) continue;
    const album = obj(s.album);
    const file = obj(s.file);
    const types: string[] = [];
    if (Number(file.size_128mp3) > 0) types.push('128k');
    if (Number(file.size_320mp3) > 0) types.push('320k');
    if (Number(file.size_flac) > 0) types.push('flac');
    const out: SearchSong = {
      id: `tx_${s.mid}`,
      source: 'tx',
      name: text(s.name) || text(s.title) || DEFAULT_TITLE,
      singer: orDefault(
        arr(s.singer)
          .map((a) => text(obj(a).name))
          .join(' / '),
        DEFAULT_SINGER,
      ),
      album: text(album.name),
      duration: Number(s.interval) || 0,
      cover: isValidPlatformId(album.mid) ? `${hosts.qqWeb}/music/photo_new/T002R500x500M000${album.mid}.jpg` : '',
      songmid: s.mid,
      types: types.length ? types : ['128k'],
    };
    if (isValidPlatformId(file.media_mid)) out.strMediaMid = file.media_mid;
    if (isValidPlatformId(album.mid)) out.albumMid = album.mid;
    list.push(out);
  }
  return { list, total: typeof song.totalnum === 'number' ? song.totalnum : list.length };
}

// Lines "[mm:ss.xx]text" from KuWo's lrclist.
export function kuwoLyricLines(lrclist: unknown[]): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return lrclist
    .map((raw) => {
      const row = obj(raw);
      const t = parseFloat(text(row.time)) || 0;
      const line = `[${two(Math.floor(t / 60))}:${two(Math.floor(t % 60))}.${two(Math.floor((t % 1) * 100))}]`;
      return line + text(row.lineLyric);
    })
    .join('\n');
}

// The playlist id in a share link or a bare id.
export function playlistId(input: string): string {
  const m = /id=(\d+)/.exec(input) ?? /\d+/.exec(input);
  if (!m) return input;
  return m[1] ?? m[0];
}

// Songs of several lists, first occurrence of each lower-case name and singer kept.
export function mergeUnique(lists: SearchSong[][]): SearchSong[] {
  const seen = new Set<string>();
  const out: SearchSong[] = [];
  for (const list of lists) {
    for (const s of list) {
      const key = `${String(s.name ?? '').toLowerCase()}_${String(s.singer ?? '').toLowerCase()}`;
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(s);
    }
  }
  return out;
}

export class MusicApi {
  static async search(keyword: string, source = 'all', page = 1, pageSize = 30): Promise<SearchResult> {
    if (!keyword || !keyword.trim()) return { list: [], total: 0 };
    try {
      const r = await api.searchOnService(keyword, source, page, pageSize);
      if (r.list && r.list.length > 0) return r as SearchResult;
    } catch (e) {
      // A refusal falls through quietly, like an empty answer.
      if (!api.isRefusal(e)) console.warn('后端搜索接口调用失败，尝试备用链路:', e);
    }
    switch (source) {
      case 'all': {
        const settled = await Promise.allSettled([
          MusicApi.searchKuWo(keyword, page, Math.ceil(pageSize / 2)),
          MusicApi.searchKuGou(keyword, page, Math.ceil(pageSize / 4)),
          MusicApi.searchNetEase(keyword, page, Math.ceil(pageSize / 4)),
        ]);
        const list = mergeUnique(settled.map((s) => (s.status === 'fulfilled' ? s.value.list : [])));
        return { list, total: list.length * 3 };
      }
      case 'kw':
        return MusicApi.searchKuWo(keyword, page, pageSize);
      case 'kg':
        return MusicApi.searchKuGou(keyword, page, pageSize);
      case 'wy':
        return MusicApi.searchNetEase(keyword, page, pageSize);
      case 'tx':
        return MusicApi.searchTencent(keyword, page, pageSize);
      default:
        return { list: [], total: 0 };
    }
  }

  static async searchKuWo(keyword: string, page: number, pageSize: number): Promise<SearchResult> {
    const hosts = await api.getPlatformHosts();
    const url =
      `${hosts.kuwoSearch}/r.s?client=kt&all=${enc(keyword)}&pn=${page - 1}&rn=${pageSize}` +
      '&vipver=1&ft=music&encoding=utf8&rformat=json&mobi=1';
    return mapKuWo(await getJSONDirect(url), hosts);
  }

  static async searchKuGou(keyword: string, page: number, pageSize: number): Promise<SearchResult> {
    const hosts = await api.getPlatformHosts();
    const url = `${hosts.kugouSearch}/api/v3/search/song?format=json&keyword=${enc(keyword)}&page=${page}&pagesize=${pageSize}&showtype=1`;
    return mapKuGou(await getJSONDirect(url));
  }

  static async searchNetEase(keyword: string, page: number, pageSize: number): Promise<SearchResult> {
    const hosts = await api.getPlatformHosts();
    const body = `s=${enc(keyword)}&type=1&offset=${(page - 1) * pageSize}&total=true&limit=${pageSize}`;
    const json = await getJSONDirect(`${hosts.neteaseWeb}/api/search/get/web?csrf_token=`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body,
    });
    return mapNetEase(json);
  }

  static async searchTencent(keyword: string, page: number, pageSize: number): Promise<SearchResult> {
    const hosts = await api.getPlatformHosts();
    const t = api.timeoutSignal(QQ_TIMEOUT_MS);
    try {
      const res = await fetch(
        `${hosts.qqApi}/soso/fcgi-bin/client_search_cp?p=${page}&n=${pageSize}&w=${enc(keyword)}&format=json&new_json=1`,
        { referrer: `${hosts.qqWeb}/`, signal: t.signal },
      );
      if (!res.ok) throw new Error(`QQ 音乐搜索失败（HTTP ${res.status}）`);
      let json: unknown;
      try {
        json = JSON.parse(await res.text());
      } catch {
        throw new Error('QQ 音乐搜索返回了无效数据');
      }
      return mapTencent(json, hosts);
    } finally {
      t.done();
    }
  }

  // The service imports the playlist first (platforms answer it without cross-origin
  // headers); the page asks the platform itself only when the service fails.
  static async parseNetEasePlaylist(input: string): Promise<SearchSong[]> {
    const id = playlistId(input);
    let serviceError: unknown;
    try {
      return (await api.playlistFromService(id)).list as SearchSong[];
    } catch (e) {
      serviceError = e;
    }
    try {
      const hosts = await api.getPlatformHosts();
      const json = await getJSONDirect(`${hosts.neteaseWeb}/api/playlist/detail?id=${enc(id)}`);
      return arr(obj(obj(json).result).tracks).map((t) => mapNetEaseSong(t, true));
    } catch (e) {
      // The service's refusal says more than a blocked cross-origin request.
      throw api.isRefusal(serviceError) ? serviceError : e;
    }
  }

  static async fetchLyric(song: Partial<SearchSong>): Promise<string> {
    try {
      const lyric = await api.lyricFromService(song);
      if (lyric.trim()) return lyric;
    } catch {
      // the platforms next
    }
    const source = song.source ?? '';
    const songmid = song.songmid ?? '';
    try {
      const hosts = await api.getPlatformHosts();
      if (source === 'wy' || /^\d+$/.test(songmid)) {
        const json = await getJSONDirect(
          `${hosts.neteaseWeb}/api/song/lyric?id=${enc(songmid)}&lv=1&kv=1&tv=-1`,
        );
        const lyric = text(obj(obj(json).lrc).lyric);
        if (lyric) return lyric;
      }
      if (source === 'kw' || songmid !== '') {
        const json = await getJSONDirect(
          `${hosts.kuwoMobile}/newh5/singles/songinfoandlrc?musicId=${enc(songmid.replace(/^MUSIC_/, ''))}`,
        );
        const lrclist = obj(obj(json).data).lrclist;
        if (Array.isArray(lrclist) && lrclist.length > 0) return kuwoLyricLines(lrclist);
      }
    } catch (e) {
      console.warn('获取歌词失败:', e);
    }
    return '';
  }
}
