import { useRef, useState } from 'react';
import { App, Button, Card, Input, Segmented, Tag } from 'antd';
import { CloseCircleFilled, DownloadOutlined, SearchOutlined } from '@ant-design/icons';
import type { Quality, SearchSong } from '../../types';
import { MusicApi } from '../../music-api';
import { messageNotifier } from '../../shared/notifier';
import type { MarkContext } from '../../shared/useDownloadedMarks';
import { useSongList } from '../../shared/songList';
import { SongTable } from '../../components/SongTable';
import { pressable } from '../../shared/a11y';
import { busy } from '../../shared/busy';
import { SEARCH_SOURCES, SUGGESTIONS, runSearch } from './searchData';
import '../views.css';
import '../../components/components.css';

export interface SearchViewProps {
  onPlaySong: (song: SearchSong) => void;
  onDownloadSong: (song: SearchSong, quality: Quality) => void;
  onBatchDownload: (songs: SearchSong[], quality: Quality) => void;
  preferredQuality: Quality;
  marks: MarkContext;
  // While another view shows, nothing is drawn; the keyword, the list and its page stay.
  shown?: boolean;
}

export function SearchView({
  onPlaySong,
  onDownloadSong,
  onBatchDownload,
  preferredQuality,
  marks,
  shown = true,
}: SearchViewProps) {
  const { message } = App.useApp();
  const [keyword, setKeyword] = useState('');
  const [source, setSource] = useState('all');
  const [searching, setSearching] = useState(false);
  const results = useSongList(marks);
  // Only the answer to the latest search may replace the list.
  const searchSeq = useRef(0);

  const search = async (word: string, src: string) => {
    const mine = ++searchSeq.current;
    const songs = await runSearch(word, src, {
      search: (k, s, p, ps) => MusicApi.search(k, s, p, ps),
      notify: messageNotifier(message),
      setBusy: (busy) => {
        if (mine === searchSeq.current) setSearching(busy);
      },
    });
    if (songs === null || mine !== searchSeq.current) return;
    results.show(songs, []);
  };

  const changeSource = (value: string) => {
    setSource(value);
    if (keyword.trim()) void search(keyword, value);
  };

  const suggest = (word: string) => {
    setKeyword(word);
    void search(word, source);
  };

  const selectedSongs = results.selected;

  if (!shown) return null;
  return (
    <div className="view-stack">
      <Card className="view-card" variant="borderless">
        <div className="search-row">
          <Input
            size="large"
            data-testid="search-input"
            aria-label="搜索歌曲"
            prefix={<SearchOutlined aria-hidden />}
            placeholder="搜索歌曲名、歌手、专辑 (例如: 我们的纪念、晴天)..."
            allowClear={{ clearIcon: <CloseCircleFilled aria-label="清空" /> }}
            value={keyword}
            onChange={(e) => setKeyword(e.target.value)}
            onPressEnter={() => void search(keyword, source)}
          />
          <Button
            size="large"
            type="primary"
            icon={<SearchOutlined aria-hidden />}
            loading={busy(searching)}
            onClick={() => void search(keyword, source)}
          >
            全网搜索
          </Button>
        </div>
        <div className="search-sources">
          <Segmented aria-label="搜索平台" options={[...SEARCH_SOURCES]} value={source} onChange={(v) => changeSource(String(v))} />
        </div>
        <div className="hint-row">
          <span className="hint-label">大家都在搜:</span>
          {SUGGESTIONS.map((word) => (
            <Tag key={word} className="hint-tag" {...pressable(() => suggest(word), `搜索 ${word}`)}>
              {word}
            </Tag>
          ))}
        </div>
      </Card>

      {results.songs.length > 0 && (
        <div className="result-bar">
          <span>
            共检索到 <b>{results.songs.length}</b> 首歌曲，已勾选 <b>{selectedSongs.length}</b> 首
          </span>
          <Button
            type="primary"
            className="btn-green"
            icon={<DownloadOutlined aria-hidden />}
            disabled={selectedSongs.length === 0}
            onClick={() => onBatchDownload(selectedSongs, preferredQuality)}
          >
            批量下载已选 ({selectedSongs.length})
          </Button>
        </div>
      )}

      <Card className="view-card" variant="borderless" styles={{ body: { padding: 0 } }}>
        <SongTable
          testId="results-table"
          loading={searching}
          pageSize={15}
          totalText={(total) => `共 ${total} 首歌曲`}
          actions={{ onPlay: onPlaySong, onDownload: onDownloadSong, preferredQuality }}
          {...results.table}
        />
      </Card>
    </div>
  );
}
