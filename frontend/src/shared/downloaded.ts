// Songs whose file is already in the download folder. The name looked up is the one a download
// of the song would be given, so a mark and the next download always agree.

import type { SearchSong } from '../types';
import type { ExistingFile } from '../api';
import { formatSize } from '../components/format';
import { buildFileName } from './fileName';

type Named = Pick<SearchSong, 'name' | 'singer' | 'album'>;

// The file name (without extension) an order for the song ends with: the naming rule's
// result trimmed or, when that is blank, "singer - title" as the service builds it; "" when
// the order would be refused for want of a name.
export function downloadBaseName(pattern: string, song: Named): string {
  const name = buildFileName(pattern, song).trim() || orderFileName(song);
  // The service refuses a name of nothing but dots and blanks.
  return /[^.\s]/u.test(name) ? name : '';
}

// "singer - title" (both trimmed), the one present, or "".
function orderFileName(song: Named): string {
  const singer = (song.singer ?? '').trim();
  const title = (song.name ?? '').trim();
  return singer && title ? `${singer} - ${title}` : singer || title;
}

export type AskExisting = (saveDir: string, names: readonly string[]) => Promise<Map<string, ExistingFile>>;

// The songs found in the folder, by song id; one question for all of them.
export async function lookupDownloaded(
  songs: readonly SearchSong[],
  saveDir: string,
  pattern: string,
  ask: AskExisting,
): Promise<Map<string, ExistingFile>> {
  const nameOf = new Map<string, string>();
  for (const song of songs) {
    const name = downloadBaseName(pattern, song);
    if (name) nameOf.set(song.id, name);
  }
  const found = new Map<string, ExistingFile>();
  if (nameOf.size === 0) return found;
  const existing = await ask(saveDir, [...new Set(nameOf.values())]);
  for (const [id, name] of nameOf) {
    const file = existing.get(name);
    if (file) found.set(id, file);
  }
  return found;
}

// What the mark tells on hover, in two lines: the file, then its quality and size. An MP3's bit rate is its size over
// the song's length, so it is an estimate (tags and cover included).
export function downloadedHint(file: ExistingFile, durationSeconds?: number): string {
  let quality: string;
  if (file.format === 'flac') {
    quality = 'FLAC 无损';
  } else {
    quality = file.format.toUpperCase();
    const seconds = durationSeconds ?? 0;
    if (seconds > 0 && file.size > 0) quality += ` 约 ${Math.round((file.size * 8) / seconds / 1000)} kbps`;
  }
  return `已下载：${file.file}\n${quality}，${formatSize(file.size)}`;
}
