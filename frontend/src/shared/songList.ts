import { useState, type Key } from 'react';
import type { SearchSong } from '../types';
import { useDownloadedMarks, type MarkContext } from './useDownloadedMarks';

// The selected songs in the order of the list.
export function selectedInOrder(songs: readonly SearchSong[], keys: readonly Key[]): SearchSong[] {
  const set = new Set(keys);
  return songs.filter((s) => set.has(s.id));
}

// A view's list of songs with what its table keeps: the checked songs, the page and the
// downloaded marks. A new list starts on its first page with the given songs checked.
export function useSongList(marks: MarkContext) {
  const [songs, setSongs] = useState<SearchSong[]>([]);
  const [selectedKeys, setSelectedKeys] = useState<Key[]>([]);
  const [page, setPage] = useState(1);
  const downloaded = useDownloadedMarks(songs, marks);
  const show = (list: SearchSong[], checked: Key[]) => {
    setSongs(list);
    setSelectedKeys(checked);
    setPage(1);
  };
  return {
    songs,
    selected: selectedInOrder(songs, selectedKeys),
    show,
    // The table's share of the props.
    table: { songs, downloaded, selectedKeys, onSelect: setSelectedKeys, page, onPage: setPage },
  };
}
