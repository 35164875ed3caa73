export type ViewKey = 'search' | 'batch' | 'downloads' | 'settings';

export const NAV_ITEMS: ReadonlyArray<{ key: ViewKey; label: string }> = [
  { key: 'search', label: '音乐搜索' },
  { key: 'batch', label: '歌单批量导入' },
  { key: 'downloads', label: '下载管理' },
  { key: 'settings', label: '偏好设置' },
];
