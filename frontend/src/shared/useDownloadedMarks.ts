import { useEffect, useState } from 'react';
import type { SearchSong } from '../types';
import { existingFiles, type ExistingFile } from '../api';
import { lookupDownloaded } from './downloaded';

// What decides the marks besides the songs: the folder, the naming rule, whether the view is
// shown (hidden views ask nothing) and a key that changes when a download completes.
export interface MarkContext {
  saveDir: string;
  pattern: string;
  active: boolean;
  refreshKey: string;
}

// Typing in the settings or a burst of task completions makes one request, not many.
const SETTLE_MS = 250;

// The songs' files already in the download folder, by song id: asked once per list and again
// whenever the context changes. A failed question shows no marks rather than stale ones.
export function useDownloadedMarks(songs: readonly SearchSong[], ctx: MarkContext): Map<string, ExistingFile> {
  const [marks, setMarks] = useState<Map<string, ExistingFile>>(() => new Map());
  const { saveDir, pattern, active, refreshKey } = ctx;
  useEffect(() => {
    if (!active) return undefined;
    if (songs.length === 0) {
      setMarks((m) => (m.size === 0 ? m : new Map()));
      return undefined;
    }
    const ctl = new AbortController();
    const timer = window.setTimeout(() => {
      lookupDownloaded(songs, saveDir, pattern, (dir, names) => existingFiles(dir, names, ctl.signal))
        .then((found) => {
          if (!ctl.signal.aborted) setMarks(found);
        })
        .catch(() => {
          if (!ctl.signal.aborted) setMarks(new Map());
        });
    }, SETTLE_MS);
    return () => {
      window.clearTimeout(timer);
      ctl.abort();
    };
  }, [songs, saveDir, pattern, active, refreshKey]);
  return marks;
}
