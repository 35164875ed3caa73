import { useEffect, useState } from 'react';
import { Modal, Spin, Tag } from 'antd';
import { CloseOutlined } from '@ant-design/icons';
import { fetchSpectrogram } from '../../api';
import { Tip } from '../../components/SharedTip';
import { pressable } from '../../shared/a11y';
import { audioBadge, type TaskItem } from './taskItems';

// The picture spans 0 Hz to 22.05 kHz (or the file's Nyquist frequency when lower).
const TOP_HZ = 22050;
const TICKS = [0, 5000, 10000, 15000, 20000];

function SpectrogramPicture({ taskId }: { taskId: string }) {
  const [src, setSrc] = useState<string | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    const ctl = new AbortController();
    let url: string | null = null;
    fetchSpectrogram(taskId, ctl.signal)
      .then((u) => {
        url = u;
        setSrc(u);
      })
      .catch((e: unknown) => {
        if (!ctl.signal.aborted) setError(e instanceof Error ? e.message : String(e));
      });
    return () => {
      ctl.abort();
      if (url) URL.revokeObjectURL(url);
    };
  }, [taskId]);
  if (error) return <div className="spectrogram-error">频谱图加载失败: {error}</div>;
  if (!src) return <Spin className="spectrogram-loading" tip="正在生成频谱图…" />;
  return <img src={src} width={1000} height={400} alt="频谱图" />;
}

// A finished task's audio-check verdict; a click shows the spectrogram it was read from.
export function AudioCheckBadge({ task }: { task: TaskItem }) {
  const [open, setOpen] = useState(false);
  // The dialog is drawn once first asked for: a closed one per finished task is not free.
  const [asked, setAsked] = useState(false);
  const badge = audioBadge(task.audioCheck);
  if (!badge) return null;
  const top = Math.min(TOP_HZ, (task.audioCheck?.sampleRate || 44100) / 2);
  const clickable = badge.hasSpectrogram;
  return (
    <>
      <Tip title={clickable ? `${badge.detail}（点击查看频谱图）` : badge.detail} focus>
        <Tag
          color={badge.color}
          data-testid="audio-check-badge"
          data-verdict={task.audioCheck?.verdict ?? task.audioCheck?.state}
          className={clickable ? 'audio-badge clickable' : 'audio-badge'}
          {...(clickable
            ? pressable(() => {
                setAsked(true);
                setOpen(true);
              })
            : {})}
        >
          {badge.text}
        </Tag>
      </Tip>
      {/* Kept mounted once closed, so the dialog can give the focus back to the badge. */}
      {asked && (
        <Modal
          open={open}
          destroyOnHidden
          title={`频谱图 · ${task.song.name || '未知曲目'}`}
          footer={null}
          width={1090}
          closable={{ 'aria-label': '关闭' }}
          closeIcon={<CloseOutlined aria-hidden />}
          onCancel={() => setOpen(false)}
        >
          <div className="spectrogram" data-testid="spectrogram">
            <div className="spectrogram-axis" aria-hidden>
              {TICKS.filter((hz) => hz <= top).map((hz) => (
                <span key={hz} style={{ bottom: `${(hz / top) * 100}%` }}>
                  {hz / 1000} kHz
                </span>
              ))}
            </div>
            {open && <SpectrogramPicture taskId={task.id} />}
          </div>
          <p className="spectrogram-detail">{badge.detail}</p>
          <p className="spectrogram-note">
            横轴为时间，纵轴为频率，颜色越亮能量越强；青色虚线是检测到的截止频率。有损编码会在某个频率陡然切掉高频，
            没有发现这样的截止只代表没有转码证据，并不能证明是无损音源。
          </p>
        </Modal>
      )}
    </>
  );
}
