import { Suspense, lazy, memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { App as AntApp, Badge, ConfigProvider, Layout, Menu } from 'antd';
import {
  CheckCircleFilled,
  DownloadOutlined,
  SearchOutlined,
  SettingOutlined,
  UnorderedListOutlined,
} from '@ant-design/icons';
import zhCN from 'antd/locale/zh_CN';
import type { Quality, SearchSong } from '../types';
import {
  cancelTask,
  retryTask,
  clearCompletedTasks,
  existingFiles,
  getConfig,
  getMaxConcurrent,
  getSourceScript,
  getTasks,
  openFolder,
  selectDir,
  setMaxConcurrent,
  submitDownload,
} from '../api';
import { SourceScriptHost, type SourceMeta } from '../script-host';
import { MusicApi } from '../music-api';
import { PlayerBar } from '../components/PlayerBar';
import { PLAYER_ID, focusPlayer } from '../components/player';
import { SearchView } from '../views/search/SearchView';
import { TipProvider } from '../components/SharedTip';
import { isCompleted, taskListMapper, type TaskItem } from '../views/downloads/taskItems';
import { ErrorBoundary } from './ErrorBoundary';
import { lookupDownloaded } from '../shared/downloaded';
import {
  cancelTaskFlow,
  retryTaskFlow,
  copyMeta,
  createConcurrencyControl,
  downloadBatch,
  downloadSong,
  loadSourceScript,
  makeTaskId,
  previewFlow,
  sameMeta,
  selectDirFlow,
  type DownloadDeps,
} from './handlers';
import { NAV_ITEMS, downloadBadgeCount, type ViewKey } from './navigation';
import { messageNotifier, nextToastKey, type Notifier } from '../shared/notifier';
import { DEFAULT_SETTINGS, applyConfig, validConcurrency, type Settings } from './settings';
import { lightTheme } from './theme';

const ICONS: Record<ViewKey, JSX.Element> = {
  search: <SearchOutlined aria-hidden />,
  batch: <UnorderedListOutlined aria-hidden />,
  downloads: <DownloadOutlined aria-hidden />,
  settings: <SettingOutlined aria-hidden />,
};

const POLL_INTERVAL_MS = 1000;

// The views not shown at start are fetched on first use (the sider asks for them as soon as
// the pointer or the keyboard reaches it), so the page starts with the search view's code only.
const loadBatch = () => import('../views/batch/BatchView');
const loadDownloads = () => import('../views/downloads/DownloadsView');
const loadSettings = () => import('../views/settings/SettingsView');
const BatchPane = lazy(() => loadBatch().then((m) => ({ default: memo(m.BatchView) })));
const DownloadsView = lazy(() => loadDownloads().then((m) => ({ default: m.DownloadsView })));
const SettingsView = lazy(() => loadSettings().then((m) => ({ default: m.SettingsView })));
// The shell draws again on every change of the task list; these are drawn only when their own
// properties change (the handlers below keep their identity).
const SearchPane = memo(SearchView);
const Player = memo(PlayerBar);
let viewsAsked = false;
function preloadViews() {
  if (viewsAsked) return;
  viewsAsked = true;
  void Promise.all([loadBatch(), loadDownloads(), loadSettings()]).catch(() => {
    viewsAsked = false; // asked again on the next approach
  });
}

function Shell() {
  const { message, modal } = AntApp.useApp();
  const notify: Notifier = useMemo(() => messageNotifier(message), [message]);
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const host = SourceScriptHost.getInstance();

  const [view, setView] = useState<ViewKey>('search');
  // The playlist view exists from its first visit on and then keeps its results.
  const [batchOpened, setBatchOpened] = useState(false);
  if (view === 'batch' && !batchOpened) setBatchOpened(true);
  const [settings, setSettings] = useState<Settings>(() => ({ ...DEFAULT_SETTINGS }));
  const [appVersion, setAppVersion] = useState('');
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const [sourceMeta, setSourceMeta] = useState<SourceMeta>(() => copyMeta(host.meta));
  const [tasks, setTasks] = useState<TaskItem[]>([]);
  const [previewSong, setPreviewSong] = useState<SearchSong | null>(null);
  const [previewUrl, setPreviewUrl] = useState<string | null>(null);

  // Tasks the user cleared stay out of the list even if an answer still carries them.
  const hiddenIds = useRef(new Set<string>());
  // Answers may arrive out of order; an older one never overwrites a newer one.
  const pollSeq = useRef({ issued: 0, applied: 0 });

  // An unchanged answer (most polls) gives the same list, which draws nothing again.
  const [mapTasks] = useState(taskListMapper);
  const tasksRef = useRef(tasks);
  tasksRef.current = tasks;

  const pollTasks = useCallback(() => {
    const seq = ++pollSeq.current.issued;
    getTasks()
      .then((list) => {
        if (seq < pollSeq.current.applied) return;
        pollSeq.current.applied = seq;
        const next = mapTasks(list, hiddenIds.current);
        if (next !== tasksRef.current) setTasks(next);
      })
      .catch(() => {
        // the list keeps its last content
      });
  }, [mapTasks]);

  const loadSource = useCallback(async (): Promise<boolean> => {
    const { ok, meta } = await loadSourceScript(getSourceScript, host);
    setSourceMeta(meta);
    return ok;
  }, [host]);

  const [concurrency] = useState(() =>
    createConcurrencyControl({
      push: setMaxConcurrent,
      apply: (n) => setSettings((s) => ({ ...s, maxConcurrent: n })),
      notify: {
        success: (t) => notifyRef.current.success(t),
        info: (t) => notifyRef.current.info(t),
        warning: (t) => notifyRef.current.warning(t),
        error: (t) => notifyRef.current.error(t),
        loading: (k, t) => notifyRef.current.loading(k, t),
        close: (k) => notifyRef.current.close(k),
      },
    }),
  );

  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const config = await getConfig();
        if (alive) setSettings((s) => applyConfig(s, config));
        // The version is the service's: the page is built into the same executable.
        if (alive && typeof config?.version === 'string') setAppVersion(config.version);
      } catch (err) {
        console.error('无法连接后端 API:', err);
      }
      if (alive) await loadSource();
    })();
    getMaxConcurrent()
      .then((n) => {
        const value = validConcurrency(n);
        if (!alive || value === null) return;
        concurrency.setReported(value);
        setSettings((s) => ({ ...s, maxConcurrent: value }));
      })
      .catch(() => {
        // the engine keeps its own default; the slider shows ours
      });
    // Nobody sees the list while the window is minimised or the tab hidden: the polls wait,
    // and the first one comes as soon as the page is shown again.
    const timer = window.setInterval(() => {
      if (!document.hidden) pollTasks();
      // Late "inited" messages change the host's description without a reload.
      setSourceMeta((prev) => (sameMeta(prev, host.meta) ? prev : copyMeta(host.meta)));
    }, POLL_INTERVAL_MS);
    const onShown = () => {
      if (!document.hidden) pollTasks();
    };
    document.addEventListener('visibilitychange', onShown);
    return () => {
      alive = false;
      window.clearInterval(timer);
      document.removeEventListener('visibilitychange', onShown);
    };
  }, [loadSource, pollTasks, concurrency, host]);

  const downloadDeps = useCallback((): DownloadDeps => ({
    resolve: (song, quality, options) => host.resolveAudioUrl(song, quality, options),
    fetchLyric: (song) => MusicApi.fetchLyric(song),
    submit: submitDownload,
    poll: pollTasks,
    notify: notifyRef.current,
    settings: () => settingsRef.current,
    taskId: () => makeTaskId(),
    toastKey: () => nextToastKey('download'),
    downloaded: async (songs) => {
      const { downloadDir, fileNamePattern } = settingsRef.current;
      return new Set((await lookupDownloaded(songs, downloadDir, fileNamePattern, existingFiles)).keys());
    },
    confirm: (text) =>
      new Promise<boolean>((resolve) => {
        modal.confirm({
          title: text,
          okText: '重新下载',
          cancelText: '取消',
          onOk: () => resolve(true),
          onCancel: () => resolve(false),
        });
      }),
  }), [host, modal, pollTasks]);

  const onDownloadSong = useCallback(
    (song: SearchSong, quality: Quality) => {
      void downloadSong(song, quality, downloadDeps());
    },
    [downloadDeps],
  );

  const onBatchDownload = useCallback(
    (songs: SearchSong[], quality: Quality) => {
      void downloadBatch(songs, quality, downloadDeps());
    },
    [downloadDeps],
  );

  const onCancelTask = useCallback(
    (id: string) => {
      void cancelTaskFlow(id, { cancel: cancelTask, poll: pollTasks, notify: notifyRef.current });
    },
    [pollTasks],
  );

  const onRetryTask = useCallback(
    (id: string) => {
      void retryTaskFlow(id, { retry: retryTask, poll: pollTasks, notify: notifyRef.current });
    },
    [pollTasks],
  );

  const onOpenFolder = useCallback((path?: string) => {
    void openFolder(path === undefined ? settingsRef.current.downloadDir : path);
  }, []);

  const onClearCompleted = useCallback(() => {
    for (const t of tasksRef.current) if (isCompleted(t)) hiddenIds.current.add(t.id);
    setTasks((prev) => prev.filter((t) => !isCompleted(t) && !hiddenIds.current.has(t.id)));
    clearCompletedTasks().catch(() => {
      // the ids above keep them out of the list anyway
    });
  }, []);

  const onPlaySong = useCallback(
    (song: SearchSong) => {
    void previewFlow(song, {
      resolve: (s, quality, options) => host.resolveAudioUrl(s, quality, options),
      // A fresh record, so asking for the same song again restarts it.
      play: (s, url) => {
        setPreviewSong({ ...s });
        setPreviewUrl(url);
      },
      notify: notifyRef.current,
      toastKey: () => nextToastKey('preview'),
    });
    },
    [host],
  );

  const onClosePlayer = useCallback(() => {
    setPreviewSong(null);
    setPreviewUrl(null);
  }, []);

  const onUpdateSettings = (patch: Partial<Settings>) => {
    setSettings((s) => ({ ...s, ...patch }));
    if (typeof patch.maxConcurrent === 'number') void concurrency.change(patch.maxConcurrent);
  };

  const onSelectDir = () => {
    void selectDirFlow({
      select: selectDir,
      apply: (dir) => setSettings((s) => ({ ...s, downloadDir: dir })),
      notify: notifyRef.current,
    });
  };

  const badge = downloadBadgeCount(tasks);
  // Drawn again when the view or the count changes, not on every change of the list.
  const menu = useMemo(
    () => (
      <Menu
        mode="inline"
        selectedKeys={[view]}
        onClick={(e) => setView(e.key as ViewKey)}
        items={NAV_ITEMS.map((item) => ({
          key: item.key,
          icon: ICONS[item.key],
          label:
            item.key === 'downloads' ? (
              <span className="nav-label">
                <span>{item.label}</span>
                <Badge count={badge} size="small" data-testid="download-badge" />
              </span>
            ) : (
              item.label
            ),
        }))}
      />
    ),
    [view, badge],
  );
  // Changes when a download completes (or finished records are cleared): the marks are asked
  // again then.
  const completedKey = useMemo(
    () =>
      tasks
        .filter(isCompleted)
        .map((t) => t.id)
        .sort()
        .join('\n'),
    [tasks],
  );
  const { downloadDir, fileNamePattern } = settings;
  const marks = useCallback(
    (active: boolean) => ({ saveDir: downloadDir, pattern: fileNamePattern, active, refreshKey: completedKey }),
    [downloadDir, fileNamePattern, completedKey],
  );
  const searchMarks = useMemo(() => marks(view === 'search'), [marks, view]);
  const batchMarks = useMemo(() => marks(view === 'batch'), [marks, view]);

  return (
    <Layout className="app-root">
      <a
        className="skip-link"
        href={`#${PLAYER_ID}`}
        onClick={(e) => {
          e.preventDefault();
          focusPlayer();
        }}
      >
        跳到播放器
      </a>
      <Layout.Sider
        width={240}
        theme="light"
        // Narrow windows keep only the menu's icons (each still named), leaving room to the view.
        breakpoint="lg"
        collapsedWidth={64}
        trigger={null}
        className="app-sider"
        onMouseEnter={preloadViews}
        onFocus={preloadViews}
      >
        <div className="app-logo" title={appVersion ? `Brisel音乐下载器 ${appVersion}` : undefined}>
          <div className="app-logo-mark">♪</div>
          <div className="app-logo-text">
            <div className="app-logo-title">Brisel音乐下载器</div>
            <div className="app-logo-sub">YorVi Downloader</div>
          </div>
        </div>
        {menu}
        <div className="app-source-badge" data-testid="source-badge">
          <div className="source-badge-line">
            <CheckCircleFilled aria-hidden className="source-badge-icon" />
            <span className="source-badge-name text-ellipsis" title={sourceMeta.name}>
              {sourceMeta.name}
            </span>
            <span className="source-badge-ready">在线就绪</span>
          </div>
          <div className="source-badge-sub text-ellipsis">洛雪音源协议 v{sourceMeta.version}</div>
        </div>
      </Layout.Sider>
      <Layout className="app-main">
        <Layout.Content className="app-view" data-view={view}>
          {/* Search and playlist keep their results while the user looks elsewhere, drawing
              nothing meanwhile: a page of rows holds thousands of React hooks. */}
          <ErrorBoundary>
            <SearchPane
              shown={view === 'search'}
              onPlaySong={onPlaySong}
              onDownloadSong={onDownloadSong}
              onBatchDownload={onBatchDownload}
              preferredQuality={settings.preferredQuality}
              marks={searchMarks}
            />
          </ErrorBoundary>
          {batchOpened && (
            <ErrorBoundary>
              <Suspense fallback={null}>
                <BatchPane
                  shown={view === 'batch'}
                  onBatchDownload={onBatchDownload}
                  preferredQuality={settings.preferredQuality}
                  marks={batchMarks}
                />
              </Suspense>
            </ErrorBoundary>
          )}
          {view === 'downloads' && (
            <ErrorBoundary>
              <Suspense fallback={null}>
                <DownloadsView
                  tasks={tasks}
                  onCancelTask={onCancelTask}
                  onRetryTask={onRetryTask}
                  onOpenFolder={onOpenFolder}
                  onClearCompleted={onClearCompleted}
                />
              </Suspense>
            </ErrorBoundary>
          )}
          {view === 'settings' && (
            <ErrorBoundary>
              <Suspense fallback={null}>
                <SettingsView
                  settings={settings}
                  onUpdateSettings={onUpdateSettings}
                  soundSourceMeta={sourceMeta}
                  onSelectDir={onSelectDir}
                  onReloadSource={loadSource}
                />
              </Suspense>
            </ErrorBoundary>
          )}
        </Layout.Content>
        <ErrorBoundary fallback={<div className="player-bar" />}>
          <Player currentSong={previewSong} audioUrl={previewUrl} onClose={onClosePlayer} />
        </ErrorBoundary>
      </Layout>
    </Layout>
  );
}

export default function App() {
  return (
    <ConfigProvider theme={lightTheme} locale={zhCN} button={{ autoInsertSpace: false }}>
      <AntApp>
        <TipProvider>
          <Shell />
        </TipProvider>
      </AntApp>
    </ConfigProvider>
  );
}
