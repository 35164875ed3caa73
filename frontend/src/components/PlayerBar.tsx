import { useEffect, useRef, useState } from 'react';
import { Button, Slider, Tag, Tooltip } from 'antd';
import {
  CaretRightOutlined,
  CloseOutlined,
  CustomerServiceOutlined,
  PauseOutlined,
  SoundOutlined,
} from '@ant-design/icons';
import type { SearchSong } from '../types';
import { CoverThumb } from './CoverThumb';
import { formatDuration } from './format';
import { PLAYER_ID, sliderMax } from './player';
import { PLAY_SHORTCUT, isPlayShortcut } from '../shared/a11y';
import './components.css';

interface Props {
  currentSong: SearchSong | null;
  audioUrl: string | null;
  onClose: () => void;
}

const volumeTip = (v?: number) => `${Math.round((v ?? 0) * 100)}%`;

export function PlayerBar({ currentSong, audioUrl, onClose }: Props) {
  const audioRef = useRef<HTMLAudioElement | null>(null);
  const [playing, setPlaying] = useState(false);
  const [currentTime, setCurrentTime] = useState(0);
  const [mediaDuration, setMediaDuration] = useState(0);
  const [volume, setVolume] = useState(0.8);
  const active = Boolean(currentSong && audioUrl);

  // A new address (or the same song asked again) starts from the top.
  useEffect(() => {
    const audio = audioRef.current;
    if (!audioUrl || !currentSong || !audio) {
      setPlaying(false);
      setCurrentTime(0);
      setMediaDuration(0);
      return;
    }
    setCurrentTime(0);
    setMediaDuration(0);
    audio.src = audioUrl;
    audio.volume = volume;
    audio
      .play()
      .then(() => setPlaying(true))
      .catch((err: unknown) => {
        console.log('Autoplay blocked:', err);
        setPlaying(false);
      });
    return () => {
      audio.pause();
    };
    // Volume changes go through their own effect and must not restart the song.
  }, [audioUrl, currentSong]);

  useEffect(() => {
    if (audioRef.current) audioRef.current.volume = volume;
  }, [volume]);

  const toggle = () => {
    const audio = audioRef.current;
    if (!audioUrl || !audio) return;
    if (playing) {
      audio.pause();
      setPlaying(false);
    } else {
      audio
        .play()
        .then(() => setPlaying(true))
        .catch((err: unknown) => console.log('Autoplay blocked:', err));
    }
  };

  const seek = (v: number) => {
    const audio = audioRef.current;
    if (!audio || !Number.isFinite(v)) return;
    audio.currentTime = v;
    setCurrentTime(v);
  };

  // The shortcut plays and pauses from anywhere on the page but a text field.
  const toggleRef = useRef(toggle);
  toggleRef.current = toggle;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isPlayShortcut(e)) return;
      e.preventDefault();
      toggleRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const close = () => {
    audioRef.current?.pause();
    setPlaying(false);
    onClose();
  };

  const volumeControl = (
    <>
      <SoundOutlined aria-hidden />
      <Slider
        className="player-volume"
        ariaLabelForHandle="音量"
        ariaValueTextFormatterForHandle={volumeTip}
        min={0}
        max={1}
        step={0.01}
        value={volume}
        onChange={(v: number) => setVolume(v)}
        tooltip={{ formatter: volumeTip }}
      />
    </>
  );

  // A landmark the skip link and screen readers jump to.
  const region = {
    id: PLAYER_ID,
    className: 'player-bar',
    'data-testid': 'player-bar',
    'aria-label': '播放器',
    tabIndex: -1,
  };

  if (!active || !currentSong) {
    return (
      <section {...region} data-state="idle">
        <div className="player-left">
          <div className="player-icon-box">
            <CustomerServiceOutlined aria-hidden />
          </div>
          <div className="player-meta">
            <span className="player-title text-ellipsis">Brisel音乐播放器就绪</span>
            <span className="player-sub text-ellipsis">点击歌曲列表中的「试听」即可在此播放</span>
          </div>
        </div>
        <div className="player-center">
          <Button shape="circle" size="large" icon={<CaretRightOutlined aria-hidden />} disabled aria-label="播放" />
          <span className="player-time">00:00</span>
          <Slider min={0} max={100} value={0} disabled tooltip={{ open: false }} ariaLabelForHandle="播放进度" />
          <span className="player-time">00:00</span>
        </div>
        <div className="player-right">
          <Tag color="cyan" className="player-tag">
            洛雪SVIP双通道
          </Tag>
          {volumeControl}
        </div>
      </section>
    );
  }

  const total = mediaDuration || currentSong.duration || 0;
  return (
    <section {...region} data-state={playing ? 'playing' : 'paused'}>
      <audio
        ref={audioRef}
        data-testid="player-audio"
        style={{ display: 'none' }}
        onTimeUpdate={(e) => {
          const a = e.currentTarget;
          setCurrentTime(a.currentTime);
          if (Number.isFinite(a.duration) && a.duration > 0) setMediaDuration(a.duration);
        }}
        onLoadedMetadata={(e) => {
          const d = e.currentTarget.duration;
          if (Number.isFinite(d) && d > 0) setMediaDuration(d);
        }}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
      />
      <div className="player-left">
        <CoverThumb src={currentSong.cover} size={44} />
        <div className="player-meta">
          <span className="player-title text-ellipsis" title={currentSong.name}>
            {currentSong.name}
          </span>
          <span className="player-sub text-ellipsis">
            {currentSong.singer} · {currentSong.album || '单曲'}
          </span>
        </div>
      </div>
      <div className="player-center">
        <Tooltip title={`${playing ? '暂停' : '播放'}（快捷键 ${PLAY_SHORTCUT}）`}>
          <Button
            type="primary"
            shape="circle"
            size="large"
            icon={playing ? <PauseOutlined aria-hidden /> : <CaretRightOutlined aria-hidden />}
            onClick={toggle}
            aria-label={playing ? '暂停' : '播放'}
            aria-keyshortcuts={PLAY_SHORTCUT}
          />
        </Tooltip>
        <span className="player-time">{formatDuration(Math.floor(currentTime))}</span>
        <Slider
          min={0}
          max={sliderMax(mediaDuration, currentSong.duration)}
          step={0.1}
          value={currentTime}
          ariaLabelForHandle="播放进度"
          ariaValueTextFormatterForHandle={(v?: number) => formatDuration(Math.floor(v ?? 0))}
          onChange={(v: number) => seek(v)}
          tooltip={{ formatter: (v?: number) => formatDuration(v ?? 0) }}
        />
        <span className="player-time">{formatDuration(total)}</span>
      </div>
      <div className="player-right">
        {volumeControl}
        <Tooltip title="关闭当前试听">
          <Button type="text" shape="circle" icon={<CloseOutlined aria-hidden />} onClick={close} aria-label="关闭当前试听" />
        </Tooltip>
      </div>
    </section>
  );
}
