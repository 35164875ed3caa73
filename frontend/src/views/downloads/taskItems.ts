import type { SearchSong } from '../../types';

// The page's view of one task of /api/tasks.
export interface TaskItem {
  id: string;
  song: SearchSong;
  quality: string;
  status: string;
  progress: number;
  downloadedBytes: number;
  totalBytes: number;
  speed: string;
  savePath: string;
}

const ACTIVE = new Set(['pending', 'downloading', 'tagging']);

export const isActive = (t: TaskItem): boolean => ACTIVE.has(t.status);
export const isCompleted = (t: TaskItem): boolean => t.status === 'completed';

// The service's fields are trusted for shape only as far as rendering needs.
function text(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return '';
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export function toTaskItem(raw: unknown): TaskItem {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const id = text(r.id);
  return {
    id,
    song: {
      id,
      source: 'kw',
      name: text(r.title),
      singer: text(r.singer),
      album: text(r.album),
      duration: 0,
      cover: text(r.coverUrl),
      songmid: '',
      types: ['128k', '320k', 'flac'],
    },
    quality: text(r.quality),
    status: text(r.status),
    progress: num(r.progress),
    downloadedBytes: num(r.downloadedBytes),
    totalBytes: num(r.totalBytes),
    speed: text(r.speed),
    savePath: text(r.savePath),
  };
}

// One poll's answer as the shown list, in the service's order, without the tasks the user
// cleared from the list.
export function mapTaskList(list: readonly unknown[], hidden?: ReadonlySet<string>): TaskItem[] {
  const items = list.map(toTaskItem);
  return hidden && hidden.size > 0 ? items.filter((t) => !hidden.has(t.id)) : items;
}

// "未知" when the service does not know the size yet.
export function totalSizeText(totalBytes: number, format: (n: number) => string): string {
  return totalBytes > 0 ? format(totalBytes) : '未知';
}

export type TagColor = 'success' | 'error' | 'processing';

export function statusColor(status: string): TagColor {
  if (status === 'completed') return 'success';
  if (status === 'error') return 'error';
  return 'processing';
}
