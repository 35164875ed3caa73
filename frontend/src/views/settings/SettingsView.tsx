import { Fragment, useState, type ReactNode } from 'react';
import { App, Button, Card, Divider, Input, Select, Slider, Switch, Tag, Typography, Upload } from 'antd';
import {
  ApiOutlined,
  DownOutlined,
  FolderOpenOutlined,
  RollbackOutlined,
  UploadOutlined,
} from '@ant-design/icons';
import type { Quality } from '../../types';
import { isRefusal, removeSourceScript, storeSourceScript } from '../../api';
import { SourceScriptHost, type SourceMeta } from '../../script-host';
import { messageNotifier } from '../../shared/notifier';
import type { Settings } from '../../app/settings';
import { PLAY_SHORTCUT } from '../../shared/a11y';
import { MAX_JOBS, MIN_JOBS } from '../../shared/rules';
import { busy } from '../../shared/busy';
import {
  FILE_NAME_CHOICES,
  QUALITY_CHOICES,
  connectivityTest,
  platformsText,
  replaceScript,
  restoreBuiltin,
  sourceStatusTag,
  type SourceActionDeps,
} from './sourceActions';
import '../views.css';
import '../../components/components.css';
import './settings.css';

export interface SettingsViewProps {
  settings: Settings;
  onUpdateSettings: (patch: Partial<Settings>) => void;
  soundSourceMeta: SourceMeta;
  onSelectDir: () => void;
  onReloadSource: () => Promise<boolean>;
}

// What the keyboard does on this page, shown in the settings view.
const KEYBOARD_HELP: ReadonlyArray<readonly [string, string]> = [
  ['Tab / Shift+Tab', '在按钮、标签与输入框之间移动'],
  ['Enter / 空格', '按下当前按钮、音质标签或封面'],
  ['Enter / 空格 / ↓', '在「下载」旁的箭头上打开音质菜单，↑ ↓ 选择'],
  ['Esc', '关闭对话框或菜单，焦点回到打开它的按钮'],
  [PLAY_SHORTCUT, '播放或暂停试听（在输入框中不生效）'],
  ['Tab（页面开头）', '显示「跳到播放器」链接，Enter 直达播放器'],
];

interface Row {
  title: string;
  desc?: string;
  control: ReactNode;
  wide?: boolean;
}

function SettingRows({ rows }: { rows: Row[] }) {
  return (
    <>
      {rows.map((row, i) => (
        <Fragment key={row.title}>
          {i > 0 && <Divider className="setting-divider" />}
          <div className="setting-row">
            <div className="setting-text" style={row.wide ? { flex: '0 0 auto' } : undefined}>
              <div className="setting-title">{row.title}</div>
              {row.desc && <div className="setting-desc">{row.desc}</div>}
            </div>
            {row.wide ? row.control : <div className="setting-control">{row.control}</div>}
          </div>
        </Fragment>
      ))}
    </>
  );
}

export function SettingsView({
  settings,
  onUpdateSettings,
  soundSourceMeta,
  onSelectDir,
  onReloadSource,
}: SettingsViewProps) {
  const { message } = App.useApp();
  const [testing, setTesting] = useState(false);
  const notify = messageNotifier(message);
  const host = SourceScriptHost.getInstance();
  const deps: SourceActionDeps = {
    host,
    store: storeSourceScript,
    remove: removeSourceScript,
    reload: onReloadSource,
    notify,
    isRefusal,
  };

  const runTest = async () => {
    setTesting(true);
    try {
      await connectivityTest(deps);
    } finally {
      setTesting(false);
    }
  };

  const status = sourceStatusTag(soundSourceMeta);

  const switchRow = (
    title: string,
    desc: string,
    field: 'autoFallback' | 'embedCover' | 'embedLyrics' | 'saveLrcFile' | 'skipDownloaded' | 'checkAudio',
  ): Row => ({
    title,
    desc,
    control: (
      <Switch
        checked={settings[field]}
        aria-label={title}
        onChange={(checked) => onUpdateSettings({ [field]: checked } as Partial<Settings>)}
      />
    ),
  });

  const storageRows: Row[] = [
    {
      title: '默认保存路径:',
      wide: true,
      control: (
        <div className="dir-control">
          <Input readOnly value={settings.downloadDir} title={settings.downloadDir} aria-label="默认保存路径" />
          <Button type="primary" icon={<FolderOpenOutlined aria-hidden />} onClick={onSelectDir}>
            更改路径
          </Button>
        </div>
      ),
    },
    {
      title: '文件命名规则:',
      control: (
        <Select
          style={{ width: 320, maxWidth: '100%' }}
          suffixIcon={<DownOutlined aria-hidden />}
          aria-label="文件命名规则"
          value={settings.fileNamePattern}
          options={[...FILE_NAME_CHOICES]}
          onChange={(v: string) => onUpdateSettings({ fileNamePattern: v })}
        />
      ),
    },
    switchRow(
      '跳过已下载的歌曲',
      '按当前保存路径与命名规则判断：批量下载时跳过目录中已有的歌曲，单曲下载前先询问是否重新下载',
      'skipDownloaded',
    ),
  ];

  const qualityRows: Row[] = [
    {
      title: '首选下载音质',
      desc: '单曲或批量下载时的默认选定音质',
      control: (
        <Select
          style={{ width: 170, maxWidth: '100%' }}
          suffixIcon={<DownOutlined aria-hidden />}
          aria-label="首选下载音质"
          value={settings.preferredQuality}
          options={[...QUALITY_CHOICES]}
          onChange={(v: Quality) => onUpdateSettings({ preferredQuality: v })}
        />
      ),
    },
    switchRow('智能音质自动降级', '若歌曲未提供无损音质时，自动降级为 320k 或 128k 下载', 'autoFallback'),
    switchRow('嵌入专辑高清封面', '将专辑封面图片写入音频文件 ID3 / FLAC Picture 标签中', 'embedCover'),
    switchRow(
      '嵌入歌词元数据（推荐）',
      '向 MP3 写入 ID3 USLT + SYLT 同步歌词，FLAC 写入 Vorbis Comment，单文件即可显示滚动歌词',
      'embedLyrics',
    ),
    switchRow(
      '额外另存 .lrc 歌词文件',
      '默认关闭。开启后会在歌曲同目录额外生成同名 .lrc（歌词已内嵌，无需外挂文件）',
      'saveLrcFile',
    ),
    {
      title: '最大并发下载数',
      desc: `同时进行下载的任务线程数 (${MIN_JOBS} ~ ${MAX_JOBS})`,
      control: (
        <div data-testid="concurrency-slider" style={{ width: 160 }}>
          <Slider
            min={MIN_JOBS}
            max={MAX_JOBS}
            step={1}
            ariaLabelForHandle="最大并发下载数"
            value={settings.maxConcurrent}
            onChange={(v: number) => {
              if (v !== settings.maxConcurrent) onUpdateSettings({ maxConcurrent: v });
            }}
          />
        </div>
      ),
    },
    switchRow(
      '下载后校验真实音质',
      '下载完成后在后台分析频谱，识别由低码率转码而来的“假无损”和“假高码率”；没发现转码痕迹只代表没有证据，不能证明是无损',
      'checkAudio',
    ),
  ];

  return (
    <div className="settings-column">
      <Card className="settings-card" title="📁 下载存储与命名" variant="borderless">
        <SettingRows rows={storageRows} />
      </Card>

      <Card className="settings-card" title="🎧 音质偏好与标签" variant="borderless">
        <SettingRows rows={qualityRows} />
      </Card>

      <Card className="settings-card" title="📡 洛雪音源解析系统" variant="borderless" data-testid="source-card">
        <div className="source-head">
          <span className="source-name text-ellipsis" title={soundSourceMeta.name}>
            {soundSourceMeta.name}
          </span>
          <Tag color="blue">v{soundSourceMeta.version}</Tag>
          <Tag color="purple">作者: {soundSourceMeta.author}</Tag>
          <Tag color={status.color}>{status.text}</Tag>
        </div>
        <div className="source-platforms">支持平台: {platformsText(soundSourceMeta.supportedSources)}</div>
        <div className="source-actions">
          <Button icon={<ApiOutlined aria-hidden />} loading={busy(testing)} onClick={() => void runTest()}>
            连通性测试
          </Button>
          <Upload
            accept=".js"
            showUploadList={false}
            maxCount={1}
            beforeUpload={(file) => {
              void replaceScript(() => file.text(), deps);
              return Upload.LIST_IGNORE;
            }}
          >
            <Button icon={<UploadOutlined aria-hidden />}>更换音源脚本</Button>
          </Upload>
          <Button icon={<RollbackOutlined aria-hidden />} onClick={() => void restoreBuiltin(deps)}>
            恢复内置音源
          </Button>
        </div>
        <div className="source-note">
          {'提示：上传的 .js 音源会先验证能否注册 request 处理器，验证通过后保存为程序目录下的'}
          <Typography.Text code>custom-source.js</Typography.Text>
          {' 并立即生效，下次启动也继续使用； 若脚本损坏可点「恢复内置音源」回退到OrvathSVIP音源。若三方服务器超时或 404，会自动触发后端备用解析引擎。'}
        </div>
      </Card>

      <Card className="settings-card" title="⌨️ 键盘操作" variant="borderless" data-testid="keyboard-help">
        <ul className="keyboard-help">
          {KEYBOARD_HELP.map(([keys, what]) => (
            <li key={keys}>
              <kbd>{keys}</kbd>
              <span>{what}</span>
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
