import { useRef, useState, type Key } from 'react';
import { App, Button, Card, Dropdown, Input, Segmented, Table, Tag, Tooltip } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { CaretRightOutlined, DownOutlined, DownloadOutlined, SearchOutlined } from '@ant-design/icons';
import type { Quality, SearchSong } from '../../types';
import { MusicApi } from '../../music-api';
import { messageNotifier } from '../../shared/notifier';
import { CoverThumb } from '../../components/CoverThumb';
import { QualityBadge } from '../../components/QualityBadge';
import { DownloadedTag } from '../../components/DownloadedTag';
import { useDownloadedMarks, type MarkContext } from '../../shared/useDownloadedMarks';
import { formatDuration } from '../../components/format';
import { BADGE_TOOLTIPS, listedQualities } from '../../components/quality';
import { SEARCH_SOURCES, SUGGESTIONS, downloadMenu, runSearch, selectedInOrder } from './searchData';
import '../views.css';
import '../../components/components.css';

export interface SearchViewProps {
  onPlaySong: (song: SearchSong) => void;
  onDownloadSong: (song: SearchSong, quality: Quality) => void;
  onBatchDownload: (songs: SearchSong[], quality: Quality) => void;
  preferredQuality: Quality;
  marks: MarkContext;
}

export function SearchView({ onPlaySong, onDownloadSong, onBatchDownload, preferredQuality, marks }: SearchViewProps) {
  const { message } = App.useApp();
  const [keyword, setKeyword] = useState('');
  const [source, setSource] = useState('all');
  const [searching, setSearching] = useState(false);
  const [results, setResults] = useState<SearchSong[]>([]);
  const [selectedKeys, setSelectedKeys] = useState<Key[]>([]);
  const [page, setPage] = useState(1);
  // Only the answer to the latest search may replace the list.
  const searchSeq = useRef(0);
  const downloaded = useDownloadedMarks(results, marks);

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
    setResults(songs);
    setSelectedKeys([]);
    setPage(1);
  };

  const changeSource = (value: string) => {
    setSource(value);
    if (keyword.trim()) void search(keyword, value);
  };

  const suggest = (word: string) => {
    setKeyword(word);
    void search(word, source);
  };

  const columns: ColumnsType<SearchSong> = [
    {
      title: '封面',
      key: 'cover',
      width: 60,
      render: (_, song) => (
        <CoverThumb
          src={song.cover}
          size={42}
          onClick={(e) => {
            e.stopPropagation();
            onPlaySong(song);
          }}
        />
      ),
    },
    {
      title: '歌曲标题',
      key: 'name',
      render: (_, song) => (
        <>
          <div className="song-title-cell">
            <span className="song-name text-ellipsis" title={song.name}>
              {song.name}
            </span>
            {song.source ? <Tag color="blue">{song.source.toUpperCase()}</Tag> : null}
          </div>
          {/* Its own line: the column is narrow and the name keeps its room. */}
          <DownloadedTag file={downloaded.get(song.id)} duration={song.duration} />
        </>
      ),
    },
    {
      title: '歌手',
      dataIndex: 'singer',
      key: 'singer',
      ellipsis: { showTitle: true },
    },
    {
      title: '专辑',
      key: 'album',
      ellipsis: { showTitle: true },
      render: (_, song) => song.album || '-',
    },
    {
      title: '时长',
      key: 'duration',
      width: 75,
      render: (_, song) => formatDuration(song.duration),
    },
    {
      title: '音质档位',
      key: 'qualities',
      width: 170,
      className: 'badge-col',
      render: (_, song) => (
        <div className="badge-cell">
          {listedQualities(song.types).map((q) => (
            <Tooltip key={q} title={BADGE_TOOLTIPS[q]}>
              <QualityBadge
                quality={q}
                onClick={(e) => {
                  e.stopPropagation();
                  onDownloadSong(song, q);
                }}
              />
            </Tooltip>
          ))}
        </div>
      ),
    },
    {
      title: '操作',
      key: 'actions',
      width: 140,
      render: (_, song) => (
        <div className="action-cell">
          <Tooltip title="试听预览">
            <Button
              shape="circle"
              size="small"
              icon={<CaretRightOutlined />}
              aria-label="试听预览"
              onClick={(e) => {
                e.stopPropagation();
                onPlaySong(song);
              }}
            />
          </Tooltip>
          <Dropdown.Button
            type="primary"
            size="small"
            placement="bottomRight"
            icon={<DownOutlined />}
            onClick={() => onDownloadSong(song, preferredQuality)}
            menu={{
              items: downloadMenu(song.types),
              onClick: ({ key, domEvent }) => {
                domEvent.stopPropagation();
                onDownloadSong(song, key as Quality);
              },
            }}
          >
            下载
          </Dropdown.Button>
        </div>
      ),
    },
  ];

  const selectedSongs = selectedInOrder(results, selectedKeys);

  return (
    <div className="view-stack">
      <Card className="view-card" variant="borderless">
        <div className="search-row">
          <Input
            size="large"
            data-testid="search-input"
            prefix={<SearchOutlined />}
            placeholder="搜索歌曲名、歌手、专辑 (例如: 我们的纪念、晴天)..."
            allowClear
            value={keyword}
            onChange={(e) => setKeyword(e.target.value)}
            onPressEnter={() => void search(keyword, source)}
          />
          <Button
            size="large"
            type="primary"
            icon={<SearchOutlined />}
            loading={searching}
            onClick={() => void search(keyword, source)}
          >
            全网搜索
          </Button>
        </div>
        <div className="search-sources">
          <Segmented options={[...SEARCH_SOURCES]} value={source} onChange={(v) => changeSource(String(v))} />
        </div>
        <div className="hint-row">
          <span className="hint-label">大家都在搜:</span>
          {SUGGESTIONS.map((word) => (
            <Tag key={word} className="hint-tag" onClick={() => suggest(word)}>
              {word}
            </Tag>
          ))}
        </div>
      </Card>

      {results.length > 0 && (
        <div className="result-bar">
          <span>
            共检索到 <b>{results.length}</b> 首歌曲，已勾选 <b>{selectedSongs.length}</b> 首
          </span>
          <Button
            type="primary"
            className="btn-green"
            icon={<DownloadOutlined />}
            disabled={selectedSongs.length === 0}
            onClick={() => onBatchDownload(selectedSongs, preferredQuality)}
          >
            批量下载已选 ({selectedSongs.length})
          </Button>
        </div>
      )}

      <Card className="view-card" variant="borderless" styles={{ body: { padding: 0 } }}>
        <Table<SearchSong>
          data-testid="results-table"
          rowKey="id"
          tableLayout="fixed"
          columns={columns}
          dataSource={results}
          loading={searching}
          rowSelection={{
            selectedRowKeys: selectedKeys,
            preserveSelectedRowKeys: true,
            onChange: (keys) => setSelectedKeys(keys),
          }}
          pagination={{
            current: page,
            pageSize: 15,
            showSizeChanger: false,
            hideOnSinglePage: false,
            showTotal: (total) => `共 ${total} 首歌曲`,
            onChange: (p) => setPage(p),
          }}
        />
      </Card>
    </div>
  );
}
