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

// Every name a screen reader is given in one row, in document order.
function rowLabels(song: SearchSong, withActions: boolean) {
  const html = renderToStaticMarkup(
    <SongTable
      testId="t"
      songs={[song]}
      loading={false}
      downloaded={new Map()}
      selectedKeys={[]}
      onSelect={() => {}}
      page={1}
      pageSize={20}
      onPage={() => {}}
      actions={withActions ? { onPlay: () => {}, onDownload: () => {}, preferredQuality: '320k' } : undefined}
    />,
  );
  const row = /<tr [^>]*data-row-key[^>]*>(.*?)<\/tr>/.exec(html)?.[1] ?? '';
  return {
    head: /<thead.*?<\/thead>/.exec(html)?.[0].match(/aria-label="([^"]*)"/g),
    labels: [...row.matchAll(/<[a-z]+ [^>]*aria-label="([^"]*)"[^>]*>/g)]
      .filter((m) => !m[0].includes('aria-hidden="true"'))
      .map((m) => m[1]),
    // Icons left in the tree would read as "caret-right", "down" before the names.
    namedIcons: [...row.matchAll(/<[a-z]+ [^>]*role="img"[^>]*>/g)].filter((m) => !m[0].includes('aria-hidden="true"')),
  };
}

describe('SongTable names', () => {
  const song = (name: string, singer: string): SearchSong => ({ ...songs[0], id: 'x', name, singer, types: ['flac', '128k'] });

  it.each([
    [song('晴天', '周杰伦'), '选择 晴天 — 周杰伦', '晴天'],
    [song('夜曲', ''), '选择 夜曲', '夜曲'],
    [song('', '佚名'), '选择 未知曲目 — 佚名', '未知曲目'],
  ])('names a row of search results after its song %#', (s, check, name) => {
    const { head, labels, namedIcons } = rowLabels(s, true);
    expect(head).toEqual(['aria-label="全选当前页"']);
    expect(labels).toEqual([
      check,
      `播放 ${name}`,
      `下载 ${name} FLAC`,
      `下载 ${name} 128K`,
      `试听预览 ${name}`,
      `下载 ${name}`,
      `选择音质下载 ${name}`,
    ]);
    expect(namedIcons).toEqual([]);
  });

  it('names the check-box of a plain list too', () => {
    expect(rowLabels(song('晴天', '周杰伦'), false).labels).toEqual(['选择 晴天 — 周杰伦']);
  });
});
