// The name an order gives its file; the downloaded marks look up the same name.

import type { SearchSong } from '../types';

// Each placeholder is replaced once, at its first occurrence, in the order singer, name,
// album. Replacements are literal text ("$&" in a singer's name stays as it is).
export function buildFileName(pattern: string, song: Pick<SearchSong, 'name' | 'singer' | 'album'>): string {
  return pattern
    .replace('{singer}', () => song.singer ?? '')
    .replace('{name}', () => song.name ?? '')
    .replace('{album}', () => song.album ?? '');
}
