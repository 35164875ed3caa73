import type { SearchResult, SearchSong } from '../../types';
import type { Notifier } from '../../shared/notifier';
import { errorText } from '../../components/format';

export const SEARCH_SOURCES: ReadonlyArray<{ label: string; value: string }> = [
  { label: '全网聚合', value: 'all' },
  { label: 'QQ音乐', value: 'tx' },
  { label: '酷狗音乐', value: 'kg' },
  { label: '酷我音乐', value: 'kw' },
  { label: '网易云', value: 'wy' },
];

export const SUGGESTIONS: readonly string[] = [
  '晴天',
  '我们的纪念',
  '七里香',
  '周杰伦',
  '起风了',
  '林俊杰',
  '兰亭序',
  '孤勇者',
];

export const SEARCH_PAGE_SIZE = 40;

function str(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return '';
}

// A hit as the table can always draw it, whatever the source answered.
export function normalizeSong(raw: unknown): SearchSong | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  return {
    ...(r as unknown as SearchSong),
    id: str(r.id),
    source: str(r.source),
    name: str(r.name),
    singer: str(r.singer),
    album: str(r.album),
    duration: typeof r.duration === 'number' && Number.isFinite(r.duration) ? r.duration : 0,
    cover: str(r.cover),
    songmid: str(r.songmid),
    types: Array.isArray(r.types) ? r.types.filter((t): t is string => typeof t === 'string') : [],
  };
}

export function normalizeSongs(list: unknown): SearchSong[] {
  if (!Array.isArray(list)) return [];
  return list.map(normalizeSong).filter((s): s is SearchSong => s !== null);
}

export interface SearchDeps {
  search(keyword: string, source: string, page: number, pageSize: number): Promise<SearchResult>;
  notify: Notifier;
  setBusy(busy: boolean): void;
}

// The new result list, or null when the list stays as it is (blank word, failure).
export async function runSearch(keyword: string, source: string, deps: SearchDeps): Promise<SearchSong[] | null> {
  if (!keyword.trim()) {
    deps.notify.warning('请输入搜索歌曲名或歌手名');
    return null;
  }
  deps.setBusy(true);
  try {
    const result = await deps.search(keyword, source, 1, SEARCH_PAGE_SIZE);
    const songs = normalizeSongs(result?.list);
    if (songs.length === 0) deps.notify.info('未找到相关歌曲，换个关键词或源试试看吧');
    return songs;
  } catch (err) {
    deps.notify.error(`搜索失败: ${errorText(err) || '网络异常'}`);
    return null;
  } finally {
    deps.setBusy(false);
  }
}
