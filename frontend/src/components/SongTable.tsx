import { useEffect, useRef, useState, type Key, type KeyboardEvent } from 'react';
import { Button, Dropdown, Grid, Space, Table, Tag } from 'antd';
import type { CheckboxProps } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { CaretRightOutlined, DownOutlined } from '@ant-design/icons';
import type { Quality, SearchSong } from '../types';
import type { ExistingFile } from '../api';
import { CoverThumb } from './CoverThumb';
import { DownloadedTag } from './DownloadedTag';
import { Tip } from './SharedTip';
import { QualityBadge } from './QualityBadge';
import { formatDuration } from './format';
import { PAGER_ICONS } from './pagerIcons';
import { actionLabel, opensMenu, pressable, selectLabel } from '../shared/a11y';
import { BADGE_TOOLTIPS, downloadMenu, listedQualities } from './quality';
import './components.css';

// What a row of search results offers: playing it and downloading it in a chosen quality.
export interface SongActions {
  onPlay: (song: SearchSong) => void;
  onDownload: (song: SearchSong, quality: Quality) => void;
  preferredQuality: Quality;
}

export interface SongTableProps {
  testId: string;
  songs: readonly SearchSong[];
  loading: boolean;
  // The songs whose file is already in the download folder, by song id.
  downloaded: ReadonlyMap<string, ExistingFile>;
  selectedKeys: Key[];
  onSelect: (keys: Key[]) => void;
  page: number;
  pageSize: number;
  onPage: (page: number) => void;
  totalText?: (total: number) => string;
  // With actions, the rows are search results: a cover that plays, the platform's tag, the
  // quality badges and the actions column. Without, a numbered list of the songs alone.
  actions?: SongActions;
}

// The download button and its quality menu. The menu opens on hover, on a click and, for the
// keyboard, on Enter, Space or ArrowDown at the arrow, with its first entry reachable by the
// arrows; Escape closes it and a choice gives the focus back to the arrow.
// Built as antd's Dropdown.Button is (two buttons in a compact group), except that the arrow
// gets its Dropdown only once first reached: a closed one holds hundreds of hooks, and a page
// of results has one per row. The arrow drawn then is a new element and takes the focus when
// the keyboard opened the menu.
function DownloadSplit({ song, actions }: { song: SearchSong; actions: SongActions }) {
  const [armed, setArmed] = useState(false);
  const [open, setOpen] = useState(false);
  const [fromKeys, setFromKeys] = useState(false);
  const arrow = useRef<HTMLButtonElement | null>(null);
  const openMenu = (keys: boolean) => {
    setFromKeys(keys);
    setOpen(true);
    setArmed(true);
  };
  useEffect(() => {
    // A pointer that passed over the arrow and left before the menu was drawn closes it.
    if (armed && !fromKeys && arrow.current && !arrow.current.matches(':hover')) setOpen(false);
  }, [armed, fromKeys]);

  const arrowButton = (
    <Button
      ref={arrow}
      type="primary"
      icon={<DownOutlined aria-hidden />}
      aria-label={actionLabel('选择音质下载', song)}
      onMouseEnter={armed ? undefined : () => openMenu(false)}
      onClick={armed ? undefined : () => openMenu(false)}
      onKeyDown={(e: KeyboardEvent<HTMLElement>) => {
        if (!opensMenu(e)) return;
        e.preventDefault();
        openMenu(true);
      }}
    />
  );
  return (
    <Space.Compact className="ant-dropdown-button" size="small" block>
      <Button type="primary" aria-label={actionLabel('下载', song)} onClick={() => actions.onDownload(song, actions.preferredQuality)}>
        下载
      </Button>
      {armed ? (
        <Dropdown
          placement="bottomRight"
          trigger={['hover', 'click']}
          open={open}
          autoFocus={fromKeys}
          onOpenChange={(next) => {
            setOpen(next);
            if (!next) setFromKeys(false);
          }}
          menu={{
            items: downloadMenu(song.types),
            onClick: ({ key, domEvent }) => {
              domEvent.stopPropagation();
              setOpen(false);
              if (fromKeys) arrow.current?.focus();
              actions.onDownload(song, key as Quality);
            },
          }}
        >
          {arrowButton}
        </Dropdown>
      ) : (
        arrowButton
      )}
    </Space.Compact>
  );
}

// Selectable rows keyed by song id; the selection outlives paging.
export function SongTable(props: SongTableProps) {
  const { testId, songs, loading, downloaded, selectedKeys, onSelect, page, pageSize, onPage, totalText, actions } =
    props;

  const lead: ColumnsType<SearchSong>[number] = actions
    ? {
        title: '封面',
        key: 'cover',
        width: 60,
        render: (_, song) => (
          <CoverThumb
            src={song.cover}
            size={42}
            label={actionLabel('播放', song)}
            onClick={(e) => {
              e.stopPropagation();
              actions.onPlay(song);
            }}
          />
        ),
      }
    : {
        title: '序号',
        key: 'index',
        width: 60,
        render: (_, __, index) => (page - 1) * pageSize + index + 1,
      };

  const name: ColumnsType<SearchSong>[number] = {
    title: '歌曲标题',
    key: 'name',
    render: actions
      ? (_, song) => (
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
        )
      : (_, song) => (
          <div className="song-title-cell">
            <b className="song-name text-ellipsis" title={song.name}>
              {song.name}
            </b>
            <DownloadedTag file={downloaded.get(song.id)} duration={song.duration} />
          </div>
        ),
  };

  // Narrow windows leave out the album, then the length and the cover (the row's play button
  // stays), so the title keeps its room. A width not known yet (no window) shows them all.
  const screens = Grid.useBreakpoint();
  const shown = (key: Key | undefined) =>
    !((key === 'album' && screens.xl === false) || ((key === 'duration' || key === 'cover') && screens.md === false));

  const columns: ColumnsType<SearchSong> = [
    lead,
    name,
    { title: '歌手', dataIndex: 'singer', key: 'singer', ellipsis: { showTitle: true } },
    {
      title: '专辑',
      key: 'album',
      ellipsis: { showTitle: true },
      render: (_, song) => song.album || '-',
    },
    {
      title: '时长',
      key: 'duration',
      width: actions ? 75 : 80,
      render: (_, song) => formatDuration(song.duration),
    },
  ];

  if (actions) {
    columns.push(
      {
        title: '音质档位',
        key: 'qualities',
        width: 170,
        className: 'badge-col',
        render: (_, song) => (
          <div className="badge-cell">
            {listedQualities(song.types).map((q) => (
              <Tip key={q} title={BADGE_TOOLTIPS[q]} focus>
                <QualityBadge
                  quality={q}
                  {...pressable((e) => {
                    e.stopPropagation();
                    actions.onDownload(song, q);
                  }, `${actionLabel('下载', song)} ${q.toUpperCase()}`)}
                />
              </Tip>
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
            <Tip title="试听预览">
              <Button
                shape="circle"
                size="small"
                icon={<CaretRightOutlined aria-hidden />}
                aria-label={actionLabel('试听预览', song)}
                onClick={(e) => {
                  e.stopPropagation();
                  actions.onPlay(song);
                }}
              />
            </Tip>
            <DownloadSplit song={song} actions={actions} />
          </div>
        ),
      },
    );
  }

  return (
    <Table<SearchSong>
      data-testid={testId}
      rowKey="id"
      tableLayout="fixed"
      columns={columns.filter((c) => shown(c.key))}
      dataSource={songs}
      loading={loading}
      rowSelection={{
        selectedRowKeys: selectedKeys,
        preserveSelectedRowKeys: true,
        // antd's own name of the head check-box is English; both reach the input element.
        getTitleCheckboxProps: () => ({ 'aria-label': '全选当前页' }) as CheckboxProps,
        getCheckboxProps: (song) => ({ 'aria-label': selectLabel(song) }) as CheckboxProps,
        onChange: (keys) => onSelect(keys),
      }}
      pagination={{
        current: page,
        pageSize,
        showSizeChanger: false,
        hideOnSinglePage: false,
        showTotal: totalText,
        onChange: (p) => onPage(p),
        ...PAGER_ICONS,
      }}
    />
  );
}
