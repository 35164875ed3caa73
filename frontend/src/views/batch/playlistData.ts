import type { SearchSong } from '../../types';
import type { Notifier } from '../../shared/notifier';
import { errorText } from '../../components/format';
import { normalizeSongs } from '../search/searchData';

export const PLAYLIST_PRESETS: ReadonlyArray<{ label: string; id: string }> = [
  { label: '网易云热歌榜', id: '3778678' },
  { label: '网易云新歌榜', id: '3779629' },
  { label: '网易云飙升榜', id: '19723756' },
  { label: '说唱榜', id: '991319590' },
];

export const PLAYLIST_EXAMPLE = 'https://music.163.com/playlist?id=3778678';

export interface PlaylistDeps {
  parse(input: string): Promise<SearchSong[]>;
  notify: Notifier;
  setBusy(busy: boolean): void;
}

// The imported tracks, or null when the list stays as it is.
export async function runPlaylistParse(input: string, deps: PlaylistDeps): Promise<SearchSong[] | null> {
  if (!input.trim()) {
    deps.notify.warning('请输入歌单链接或歌单 ID');
    return null;
  }
  deps.setBusy(true);
  try {
    const tracks = normalizeSongs(await deps.parse(input));
    // An empty (or fully unplayable) playlist is no success: the user has nothing to download.
    if (tracks.length === 0) deps.notify.warning('歌单中没有可获取的歌曲，请检查链接或换一个歌单');
    else deps.notify.success(`成功解析歌单！共获取到 ${tracks.length} 首歌曲`);
    return tracks;
  } catch (err) {
    deps.notify.error(`歌单解析失败: ${errorText(err) || '网络或格式错误'}`);
    return null;
  } finally {
    deps.setBusy(false);
  }
}
