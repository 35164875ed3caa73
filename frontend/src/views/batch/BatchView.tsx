import { useRef, useState } from 'react';
import { App, Button, Card, Input, Tag, Typography } from 'antd';
import { CloudDownloadOutlined, LinkOutlined } from '@ant-design/icons';
import type { Quality, SearchSong } from '../../types';
import { MusicApi } from '../../music-api';
import { messageNotifier } from '../../shared/notifier';
import { busy } from '../../shared/busy';
import type { MarkContext } from '../../shared/useDownloadedMarks';
import { useSongList } from '../../shared/songList';
import { SongTable } from '../../components/SongTable';
import { pressable } from '../../shared/a11y';
import { PLAYLIST_EXAMPLE, PLAYLIST_PRESETS, runPlaylistParse } from './playlistData';
import '../views.css';
import '../../components/components.css';

export interface BatchViewProps {
  onBatchDownload: (songs: SearchSong[], quality: Quality) => void;
  preferredQuality: Quality;
  marks: MarkContext;
  // While another view shows, nothing is drawn; the link, the tracks and their page stay.
  shown?: boolean;
}

const PAGE_SIZE = 20;

export function BatchView({ onBatchDownload, preferredQuality, marks, shown = true }: BatchViewProps) {
  const { message } = App.useApp();
  const [input, setInput] = useState('');
  const [parsing, setParsing] = useState(false);
  const tracks = useSongList(marks);
  const parseSeq = useRef(0);

  const parse = async (text: string) => {
    const mine = ++parseSeq.current;
    const list = await runPlaylistParse(text, {
      parse: (v) => MusicApi.parseNetEasePlaylist(v),
      notify: messageNotifier(message),
      setBusy: (busy) => {
        if (mine === parseSeq.current) setParsing(busy);
      },
    });
    if (list === null || mine !== parseSeq.current) return;
    tracks.show(list, list.map((t) => t.id));
  };

  const preset = (id: string) => {
    setInput(id);
    void parse(id);
  };

  const selectedTracks = tracks.selected;

  if (!shown) return null;
  return (
    <div className="view-stack">
      <Card className="view-card" variant="borderless">
        <h2 className="batch-heading">歌单批量导入解析</h2>
        <div className="batch-note">
          支持直接粘贴网易云音乐歌单分享链接（如 <Typography.Text code>{PLAYLIST_EXAMPLE}</Typography.Text>
          ）或纯歌单数字 ID。
        </div>
        <div className="search-row">
          <Input
            size="large"
            data-testid="playlist-input"
            aria-label="歌单链接或歌单 ID"
            prefix={<LinkOutlined aria-hidden />}
            placeholder="粘贴歌单链接或歌单 ID..."
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onPressEnter={() => void parse(input)}
          />
          <Button size="large" type="primary" loading={busy(parsing)} onClick={() => void parse(input)}>
            一键解析歌单
          </Button>
        </div>
        <div className="hint-row">
          <span className="hint-label">快捷预设榜单:</span>
          {PLAYLIST_PRESETS.map((p) => (
            <Tag key={p.id} className="hint-tag" color="blue" {...pressable(() => preset(p.id), `解析 ${p.label}`)}>
              {p.label}
            </Tag>
          ))}
        </div>
      </Card>

      {tracks.songs.length > 0 && (
        <>
          <div className="result-bar">
            <span>
              已解析 <b>{tracks.songs.length}</b> 首歌曲，已勾选 <b>{selectedTracks.length}</b> 首
            </span>
            <Button
              type="primary"
              className="btn-green"
              icon={<CloudDownloadOutlined aria-hidden />}
              disabled={selectedTracks.length === 0}
              onClick={() => onBatchDownload(selectedTracks, preferredQuality)}
            >
              一键加入下载队列 ({selectedTracks.length} 首)
            </Button>
          </div>
          <Card className="view-card" variant="borderless" styles={{ body: { padding: 0 } }}>
            <SongTable
              testId="playlist-table"
              loading={parsing}
              pageSize={PAGE_SIZE}
              {...tracks.table}
            />
          </Card>
        </>
      )}
    </div>
  );
}
