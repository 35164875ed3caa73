import { describe, expect, it } from 'vitest';
import { toTaskItem } from '../views/downloads/taskItems';
import { NAV_ITEMS, downloadBadgeCount } from './navigation';

describe('navigation', () => {
  it('lists the four views in their fixed order', () => {
    expect(NAV_ITEMS.map((i) => [i.key, i.label])).toEqual([
      ['search', '音乐搜索'],
      ['batch', '歌单批量导入'],
      ['downloads', '下载管理'],
      ['settings', '偏好设置'],
    ]);
  });

  it('counts downloading and pending tasks on the badge, not tagging ones', () => {
    const tasks = ['downloading', 'downloading', 'pending', 'tagging', 'completed', 'paused'].map(
      (status, i) => toTaskItem({ id: String(i), status }),
    );
    expect(downloadBadgeCount(tasks)).toBe(3);
    expect(downloadBadgeCount([])).toBe(0);
  });
});
