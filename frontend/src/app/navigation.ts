import type { TaskItem } from '../views/downloads/taskItems';

export type ViewKey = 'search' | 'batch' | 'downloads' | 'settings';

export const NAV_ITEMS: ReadonlyArray<{ key: ViewKey; label: string }> = [
  { key: 'search', label: '音乐搜索' },
  { key: 'batch', label: '歌单批量导入' },
  { key: 'downloads', label: '下载管理' },
  { key: 'settings', label: '偏好设置' },
];

// The count on "下载管理": transfers still to come. "tagging" has finished its transfer.
export function downloadBadgeCount(tasks: readonly TaskItem[]): number {
  return tasks.filter((t) => t.status === 'downloading' || t.status === 'pending').length;
}
