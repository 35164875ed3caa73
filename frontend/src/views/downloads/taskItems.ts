import type { AudioCheck, AudioVerdict, SearchSong, TaskErrorCode } from '../../types';

// The page's view of one task of /api/tasks.
export interface TaskItem {
  id: string;
  song: SearchSong;
  quality: string;
  // What the user asked for when it was not `quality` (the resolution fell back), else "".
  requestedQuality: string;
  status: string;
  progress: number;
  downloadedBytes: number;
  totalBytes: number;
  speed: string;
  savePath: string;
  audioCheck?: AudioCheck;
  // Only on a failed task: why it failed, "other" when the service did not say.
  errorCode?: TaskErrorCode;
  // Only on a failed task whose service said why, in its words.
  errorMsg?: string;
  // Only on a task whose file is fine but untagged.
  warning?: string;
}

const ACTIVE = new Set(['pending', 'downloading', 'tagging']);

export const isActive = (t: TaskItem): boolean => ACTIVE.has(t.status);
export const isCompleted = (t: TaskItem): boolean => t.status === 'completed';
// Waiting for a free slot: nothing has moved yet, so no bar and no speed.
export const isQueued = (t: TaskItem): boolean => t.status === 'pending';

// The service's fields are trusted for shape only as far as rendering needs.
function text(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return '';
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export function toTaskItem(raw: unknown): TaskItem {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const id = text(r.id);
  return {
    id,
    song: {
      id,
      source: 'kw',
      name: text(r.title),
      singer: text(r.singer),
      album: text(r.album),
      duration: 0,
      cover: text(r.coverUrl),
      songmid: '',
      types: ['128k', '320k', 'flac'],
    },
    quality: text(r.quality),
    requestedQuality: text(r.requestedQuality) === text(r.quality) ? '' : text(r.requestedQuality),
    status: text(r.status),
    progress: num(r.progress),
    downloadedBytes: num(r.downloadedBytes),
    totalBytes: num(r.totalBytes),
    speed: text(r.speed),
    savePath: text(r.savePath),
    audioCheck: toAudioCheck(r.audioCheck),
    errorCode: r.status === 'error' ? toErrorCode(r.errorCode) : undefined,
    errorMsg: r.status === 'error' && text(r.errorMsg) !== '' ? text(r.errorMsg) : undefined,
    warning: typeof r.warning === 'string' && r.warning !== '' ? r.warning : undefined,
  };
}

// Every code, so that a new one in the type cannot be missed here.
const KNOWN_CODES: Record<TaskErrorCode, true> = {
  linkRefused: true,
  linkExpired: true,
  noLink: true,
  notAudio: true,
  network: true,
  diskFull: true,
  fileInUse: true,
  nameNotAllowed: true,
  noPermission: true,
  tooLarge: true,
  cancelled: true,
  other: true,
};
const ERROR_CODES: ReadonlySet<string> = new Set(Object.keys(KNOWN_CODES));

// A code this page does not know, or none (older services), reads as "other".
function toErrorCode(raw: unknown): TaskErrorCode {
  return typeof raw === 'string' && ERROR_CODES.has(raw) ? (raw as TaskErrorCode) : 'other';
}

export interface FailureAdvice {
  // "prominent" when a retry is likely to work (it resolves a fresh link), "offered" when it
  // may once the user has acted, "none" when the same order cannot succeed.
  retry: 'prominent' | 'offered' | 'none';
  // What the user can do, or "".
  hint: string;
}

// A retry runs the same order (folder and file name included) with a freshly resolved link.
const ADVICE: Partial<Record<TaskErrorCode, FailureAdvice>> = {
  network: { retry: 'prominent', hint: '' },
  linkExpired: { retry: 'prominent', hint: '' },
  linkRefused: { retry: 'prominent', hint: '' },
  diskFull: { retry: 'offered', hint: '磁盘空间不足：请清理磁盘后重试，或在设置中换一个下载目录后重新下载' },
  fileInUse: { retry: 'offered', hint: '文件被占用：请关闭正在使用该文件的程序后重试' },
  noPermission: { retry: 'offered', hint: '没有写入权限：请检查下载目录的权限，或在设置中换一个下载目录' },
  nameNotAllowed: { retry: 'none', hint: '文件名或目录不被允许：请在设置中修改命名规则或下载目录后重新下载' },
};

const PLAIN: FailureAdvice = { retry: 'offered', hint: '' };

// What the all-tasks card offers a failed task.
export function failureAdvice(code: TaskErrorCode | undefined): FailureAdvice {
  return (code && ADVICE[code]) || PLAIN;
}

const VERDICTS = new Set<AudioVerdict>(['genuine', 'transcoded', 'uncertain', 'failed']);

function toAudioCheck(raw: unknown): AudioCheck | undefined {
  if (!raw || typeof raw !== 'object') return undefined;
  const r = raw as Record<string, unknown>;
  const state = r.state;
  if (state !== 'pending' && state !== 'done' && state !== 'failed') return undefined;
  const verdict = typeof r.verdict === 'string' && VERDICTS.has(r.verdict as AudioVerdict)
    ? (r.verdict as AudioVerdict)
    : undefined;
  return {
    state,
    verdict,
    cutoffHz: num(r.cutoffHz),
    suggestedKbps: num(r.suggestedKbps),
    detail: text(r.detail),
    format: text(r.format),
    sampleRate: num(r.sampleRate),
    declaredKbps: num(r.declaredKbps),
    averageKbps: num(r.averageKbps),
    bitrateMode: r.bitrateMode === 'VBR' ? 'VBR' : r.bitrateMode === 'CBR' ? 'CBR' : undefined,
  };
}

export interface AudioBadge {
  text: string;
  color: 'success' | 'error' | 'warning' | 'default' | 'processing';
  detail: string;
  // A spectrogram is worth opening (the file was decoded).
  hasSpectrogram: boolean;
}

const kHz = (hz: number) => `${(hz / 1000).toFixed(1)} kHz`;

// The label of a finished task's audio check, or null while none was ordered.
export function audioBadge(check: AudioCheck | undefined): AudioBadge | null {
  if (!check) return null;
  if (check.state === 'pending') {
    return { text: '校验音质中…', color: 'processing', detail: '正在后台分析频谱', hasSpectrogram: false };
  }
  const detail = check.detail ?? '';
  const cut = check.cutoffHz ?? 0;
  switch (check.state === 'failed' ? 'failed' : check.verdict) {
    case 'genuine':
      return { text: '音质可信', color: 'success', detail, hasSpectrogram: true };
    case 'transcoded':
      return {
        text: `疑似转码 (${kHz(cut)} 截止，约 ${check.suggestedKbps ?? 0}k)`,
        color: 'error',
        detail,
        hasSpectrogram: true,
      };
    case 'uncertain':
      return {
        text: cut > 0 ? `无法判断 (${kHz(cut)} 截止)` : '无法判断',
        color: 'warning',
        detail,
        hasSpectrogram: true,
      };
    default:
      return { text: '校验失败', color: 'default', detail, hasSpectrogram: false };
  }
}

// One poll's answer as the shown list, in the service's order, without the tasks the user
// cleared from the list.
export function mapTaskList(list: readonly unknown[], hidden?: ReadonlySet<string>): TaskItem[] {
  return taskListMapper()(list, hidden);
}

// mapTaskList for one poll after another. A task answered with the same text as in the poll
// before keeps its object, and the list keeps its own when no shown task changed, so the
// once-a-second refresh draws again only the cards whose task moved.
export function taskListMapper(): (list: readonly unknown[], hidden?: ReadonlySet<string>) => TaskItem[] {
  let known = new Map<string, TaskItem>();
  let shown: TaskItem[] = [];
  return (list, hidden) => {
    const next = new Map<string, TaskItem>();
    const items: TaskItem[] = [];
    for (const raw of list) {
      const text = JSON.stringify(raw) ?? '';
      const item = next.get(text) ?? known.get(text) ?? toTaskItem(raw);
      next.set(text, item);
      if (!hidden?.has(item.id)) items.push(item);
    }
    known = next;
    if (items.length !== shown.length || items.some((t, i) => t !== shown[i])) shown = items;
    return shown;
  };
}

// "未知" when the service does not know the size yet.
export function totalSizeText(totalBytes: number, format: (n: number) => string): string {
  return totalBytes > 0 ? format(totalBytes) : '未知';
}

export type TagColor = 'success' | 'error' | 'processing';

export function statusColor(status: string): TagColor {
  if (status === 'completed') return 'success';
  if (status === 'error') return 'error';
  return 'processing';
}
