import { describe, expect, it } from 'vitest';
import { selectedInOrder } from './songList';

describe('selectedInOrder', () => {
  const hit = { id: 'kw_1', source: 'kw', name: '晴天', singer: '周杰伦', album: '', duration: 269, cover: '', songmid: '1', types: ['128k'] };

  it('follows the list order, not the click order', () => {
    const songs = ['a', 'b', 'c'].map((id) => ({ ...hit, id }));
    expect(selectedInOrder(songs, ['c', 'a', 'gone']).map((s) => s.id)).toEqual(['a', 'c']);
  });
});
