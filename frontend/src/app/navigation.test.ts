import { describe, expect, it } from 'vitest';
import { NAV_ITEMS } from './navigation';

describe('navigation', () => {
  it('lists the four views in their fixed order', () => {
    expect(NAV_ITEMS.map((i) => [i.key, i.label])).toEqual([
      ['search', '音乐搜索'],
      ['batch', '歌单批量导入'],
      ['downloads', '下载管理'],
      ['settings', '偏好设置'],
    ]);
  });
});
