import type { Key } from 'react';
import type { SearchSong } from '../types';

// The selected songs in the order of the list.
export function selectedInOrder(songs: readonly SearchSong[], keys: readonly Key[]): SearchSong[] {
  const set = new Set(keys);
  return songs.filter((s) => set.has(s.id));
}
