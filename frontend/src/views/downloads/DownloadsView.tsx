import { memo, useMemo, useState, type ReactNode } from 'react';
import { Button, Card, Empty, Progress, Space, Tabs, Tag } from 'antd';
import {
  CheckCircleOutlined,
  CloseCircleOutlined,
  DeleteOutlined,
  ExclamationCircleOutlined,
  FolderOpenOutlined,
  SyncOutlined,
} from '@ant-design/icons';
import { CoverThumb } from '../../components/CoverThumb';
import { Tip } from '../../components/SharedTip';
import { QualityBadge } from '../../components/QualityBadge';
import { AudioCheckBadge } from './AudioCheckBadge';
import { TaskNotes } from './TaskNotes';
import { formatSize } from '../../components/format';
import { actionLabel } from '../../shared/a11y';
import { failureAdvice, isActive, isCompleted, isQueued, statusColor, totalSizeText, type TaskItem } from './taskItems';
import '../views.css';
import '../../components/components.css';
import './downloads.css';

export interface DownloadsViewProps {
  tasks: TaskItem[];
  onCancelTask: (id: string) => void;
  onRetryTask: (id: string) => void;
  onOpenFolder: (path?: string) => void;
  onClearCompleted: () => void;
}

type TabKey = 'active' | 'completed' | 'all';

const nameOf = (t: TaskItem) => t.song.name || '未知曲目';

// The card of one task and its first line: the cover (on the tabs that show one), the song's
// name and beside it what the tab marks, then the lines below it. The card is a styled box
// with the look of antd's borderless Card: a list of hundreds would hold thousands of hooks.
function TaskCard({ task, children }: { task: TaskItem; children: ReactNode }) {
  return (
    <div className="task-card" data-testid="task-card" data-status={task.status}>
      {children}
    </div>
  );
}

function TaskHeader({
  task,
  cover,
  marks,
  children,
}: {
  task: TaskItem;
  cover?: boolean;
  marks: ReactNode;
  children?: ReactNode;
}) {
  return (
    <>
      {cover && <CoverThumb src={task.song.cover} size={44} />}
      <div className="task-info">
        <div className="task-title-line">
          <span className="task-name text-ellipsis" title={nameOf(task)}>
            {nameOf(task)}
          </span>
          {marks}
        </div>
        {children}
      </div>
    </>
  );
}

// Cards are drawn again only when their task or a handler changes: the list keeps the object
// of a task that did not change between two polls.
export const ActiveCard = memo(function ActiveCard({ task, onCancel }: { task: TaskItem; onCancel: (id: string) => void }) {
  const queued = isQueued(task);
  return (
    <TaskCard task={task}>
      <div className="task-row">
        <TaskHeader
          task={task}
          cover
          marks={
            <>
              <QualityBadge quality={task.quality} />
              {task.status === 'tagging' && (
                <Tag color="processing" icon={<SyncOutlined spin aria-hidden />}>
                  嵌入封面标签
                </Tag>
              )}
            </>
          }
        >
          <div className="task-sub text-ellipsis">
            {task.song.singer} · {task.song.album || '未知专辑'}
          </div>
          <TaskNotes task={task} />
        </TaskHeader>
        <div className="task-stats">
          {queued ? (
            <div className="task-queued" data-testid="task-queued">
              排队中
            </div>
          ) : (
            <>
              <div className="task-speed">{task.speed || '0 KB/s'}</div>
              <div className="task-bytes">
                {formatSize(task.downloadedBytes)} / {totalSizeText(task.totalBytes, formatSize)}
              </div>
            </>
          )}
        </div>
      </div>
      <div className="task-progress-row">
        {queued ? (
          <div className="task-progress-spacer" />
        ) : (
          <Progress
            percent={Math.max(0, Math.min(100, Math.floor(task.progress)))}
            size="small"
            status="active"
            strokeColor={{ from: '#38bdf8', to: '#0284c7' }}
            aria-label={actionLabel('下载进度', task.song)}
          />
        )}
        <Tip title="取消任务">
          <Button
            danger
            type="text"
            shape="circle"
            icon={<CloseCircleOutlined aria-hidden />}
            aria-label={actionLabel('取消任务', task.song)}
            onClick={() => onCancel(task.id)}
          />
        </Tip>
      </div>
    </TaskCard>
  );
});

export const CompletedCard = memo(function CompletedCard({ task, onOpen }: { task: TaskItem; onOpen: (path?: string) => void }) {
  const size = task.totalBytes > 0 ? task.totalBytes : task.downloadedBytes;
  return (
    <TaskCard task={task}>
      <div className="task-row">
        <TaskHeader
          task={task}
          cover
          marks={
            <>
              <QualityBadge quality={task.quality} />
              <Tag color="success" icon={<CheckCircleOutlined aria-hidden />}>
                已完成
              </Tag>
              <AudioCheckBadge task={task} />
              {task.warning && (
                <Tip title={task.warning} focus>
                  <ExclamationCircleOutlined
                    tabIndex={0}
                    className="task-warning"
                    data-testid="task-warning"
                    aria-label={task.warning}
                  />
                </Tip>
              )}
            </>
          }
        >
          <div className="task-sub text-ellipsis">
            {task.song.singer} · 文件大小: {formatSize(size)}
          </div>
          <TaskNotes task={task} />
        </TaskHeader>
        <Button
          size="small"
          icon={<FolderOpenOutlined aria-hidden />}
          aria-label={actionLabel('定位文件', task.song)}
          onClick={() => onOpen(task.savePath)}
        >
          定位文件
        </Button>
      </div>
    </TaskCard>
  );
});

// A failed or cancelled task can be put back into the queue.
const canRetry = (t: TaskItem) => t.status === 'error' || t.status === 'paused';

export const AnyCard = memo(function AnyCard({
  task,
  onOpen,
  onRetry,
}: {
  task: TaskItem;
  onOpen: (path?: string) => void;
  onRetry: (id: string) => void;
}) {
  const advice = failureAdvice(task.errorCode);
  return (
    <TaskCard task={task}>
      <div className="task-row">
        <TaskHeader task={task} marks={<Tag color={statusColor(task.status)}>{task.status}</Tag>}>
          {task.errorMsg && (
            <div className="task-error" data-testid="task-error">
              失败原因：{task.errorMsg}
            </div>
          )}
          <TaskNotes task={task} />
          {advice.hint && (
            <div className="task-hint" data-testid="task-hint">
              {advice.hint}
            </div>
          )}
        </TaskHeader>
        <div className="task-actions">
          {canRetry(task) && advice.retry !== 'none' && (
            <Button
              size="small"
              type={advice.retry === 'prominent' ? 'primary' : undefined}
              icon={<SyncOutlined aria-hidden />}
              aria-label={actionLabel('重试', task.song)}
              onClick={() => onRetry(task.id)}
            >
              重试
            </Button>
          )}
          {task.savePath !== '' && (
            <Button size="small" aria-label={actionLabel('查看文件', task.song)} onClick={() => onOpen(task.savePath)}>
              查看文件
            </Button>
          )}
        </div>
      </div>
    </TaskCard>
  );
});

// The tabs and the buttons beside them: drawn again only when a count or the tab changes.
const QueueHeader = memo(function QueueHeader({
  tab,
  onTab,
  active,
  completed,
  all,
  onOpenFolder,
  onClearCompleted,
}: {
  tab: TabKey;
  onTab: (tab: TabKey) => void;
  active: number;
  completed: number;
  all: number;
  onOpenFolder: (path?: string) => void;
  onClearCompleted: () => void;
}) {
  return (
    <Card className="view-card queue-header" variant="borderless">
      {/* The buttons stand beside the tabs, not in antd's extra slot: that one sits inside the
          tab list, where only tabs belong. */}
      <div className="queue-header-row">
        <Tabs
          activeKey={tab}
          onChange={(k) => onTab(k as TabKey)}
          items={[
            { key: 'active', label: `正在下载 (${active})` },
            { key: 'completed', label: `已完成 (${completed})` },
            { key: 'all', label: `全部任务 (${all})` },
          ]}
        />
        <Space className="queue-actions">
          {tab === 'completed' && completed > 0 && (
            <Button icon={<DeleteOutlined aria-hidden />} onClick={onClearCompleted}>
              清空记录
            </Button>
          )}
          <Button type="primary" icon={<FolderOpenOutlined aria-hidden />} onClick={() => onOpenFolder()}>
            打开下载目录
          </Button>
        </Space>
      </div>
    </Card>
  );
});

// Several tasks may share an id in a garbled answer; the index keeps React's keys apart.
const key = (t: TaskItem, i: number) => `${t.id}#${i}`;

export const DownloadsView = memo(function DownloadsView({
  tasks,
  onCancelTask,
  onRetryTask,
  onOpenFolder,
  onClearCompleted,
}: DownloadsViewProps) {
  const [tab, setTab] = useState<TabKey>('active');
  const active = useMemo(() => tasks.filter(isActive), [tasks]);
  const completed = useMemo(() => tasks.filter(isCompleted), [tasks]);

  let body;
  if (tab === 'active') {
    body =
      active.length === 0 ? (
        <Empty className="queue-empty" description="当前暂无正在下载的任务" />
      ) : (
        active.map((t, i) => <ActiveCard key={key(t, i)} task={t} onCancel={onCancelTask} />)
      );
  } else if (tab === 'completed') {
    body =
      completed.length === 0 ? (
        <Empty className="queue-empty" description="暂无已完成的下载" />
      ) : (
        completed.map((t, i) => <CompletedCard key={key(t, i)} task={t} onOpen={onOpenFolder} />)
      );
  } else {
    body =
      tasks.length === 0 ? (
        <Empty className="queue-empty" />
      ) : (
        tasks.map((t, i) => (
          <AnyCard key={key(t, i)} task={t} onOpen={onOpenFolder} onRetry={onRetryTask} />
        ))
      );
  }

  return (
    <div className="view-stack">
      <QueueHeader
        tab={tab}
        onTab={setTab}
        active={active.length}
        completed={completed.length}
        all={tasks.length}
        onOpenFolder={onOpenFolder}
        onClearCompleted={onClearCompleted}
      />
      <div className="queue-list">{body}</div>
    </div>
  );
});
