import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import type { SearchSong } from '../types';
import type { ExistingFile } from '../api';
import { SongTable } from './SongTable';

const songs: SearchSong[] = Array.from({ length: 25 }, (_, i) => ({
  id: `kw_${i}`,
  source: 'kw',
  name: `歌${i}`,
  singer: 'S',
  album: '',
  duration: 200,
  cover: '',
  songmid: String(i),
  types: ['128k'],
}));
const flac: ExistingFile = { file: '歌21.flac', format: 'flac', size: 10 };

// The server markup read row by row: its key, its number, whether it is checked and marked.
function rows() {
  const html = renderToStaticMarkup(
    <SongTable
      testId="t"
      songs={songs}
      loading={false}
      downloaded={new Map([['kw_21', flac]])}
      selectedKeys={['kw_20']}
      onSelect={() => {}}
      page={2}
      pageSize={20}
      onPage={() => {}}
    />,
  );
  return [...html.matchAll(/<tr [^>]*data-row-key="([^"]*)"[^>]*>(.*?)<\/tr>/g)].map(([, key, cells]) => ({
    key,
    number: /^<td[^>]*>.*?<\/td><td[^>]*>([^<]*)<\/td>/.exec(cells)?.[1],
    checked: /<input[^>]*checked/.test(cells),
    marked: cells.includes('data-testid="downloaded-tag"'),
  }));
}

describe('SongTable', () => {
  it('keys rows by song id, counts on across pages, and marks only the songs found', () => {
    expect(rows()).toEqual([
      { key: 'kw_20', number: '21', checked: true, marked: false },
      { key: 'kw_21', number: '22', checked: false, marked: true },
      { key: 'kw_22', number: '23', checked: false, marked: false },
      { key: 'kw_23', number: '24', checked: false, marked: false },
      { key: 'kw_24', number: '25', checked: false, marked: false },
    ]);
  });
});
