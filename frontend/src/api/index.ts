// The one module that talks to the local service. Views and the other modules never call
// fetch on /api/ themselves. Success replies are JSON; failures are plain text with a status.

import type {
  AppConfig,
  DownloadRequest,
  PlatformHosts,
  Quality,
  SearchSong,
  TaskInfo,
} from '../types';

// A reply with a non-success status; the message is the service's own text.
export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

const JSON_HEADERS = { 'Content-Type': 'application/json' };

// An abort signal that fires after `ms` or when `outer` fires, whichever comes first.
export function timeoutSignal(ms: number, outer?: AbortSignal): { signal: AbortSignal; done: () => void } {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(new DOMException('timed out', 'TimeoutError')), Math.max(0, ms));
  const onOuter = () => ctl.abort(outer?.reason);
  if (outer) {
    if (outer.aborted) ctl.abort(outer.reason);
    else outer.addEventListener('abort', onOuter, { once: true });
  }
  return {
    signal: ctl.signal,
    done: () => {
      clearTimeout(timer);
      outer?.removeEventListener('abort', onOuter);
    },
  };
}

function query(params: Record<string, string | number | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) q.set(k, v === undefined ? '' : String(v));
  return q.toString();
}

// The error a failed reply stands for: its text, or its status code when the text is empty.
async function replyError(res: Response): Promise<ApiError> {
  let text = '';
  try {
    text = (await res.text()).trim();
  } catch {
    // the status alone then
  }
  return new ApiError(res.status, text || String(res.status));
}

async function getJSON(path: string, init?: RequestInit): Promise<unknown> {
  const res = await fetch(path, init);
  if (!res.ok) throw await replyError(res);
  return res.json();
}

// ---- configuration ----------------------------------------------------------------------

export async function getConfig(): Promise<AppConfig> {
  const v = await getJSON('/api/config', { cache: 'no-store' });
  return v && typeof v === 'object' ? (v as AppConfig) : {};
}

// The real platforms; used only when the service cannot say where they are.
export const DEFAULT_PLATFORM_HOSTS: PlatformHosts = {
  kugouSearch: 'http://mobilecdn.kugou.com',
  kuwoSearch: 'http://search.kuwo.cn',
  kuwoMobile: 'http://m.kuwo.cn',
  kuwoImage: 'https://img4.kuwo.cn',
  neteaseWeb: 'https://music.163.com',
  qqApi: 'https://c.y.qq.com',
  qqWeb: 'https://y.qq.com',
};

let hostsPromise: Promise<PlatformHosts> | null = null;

// Where the page's direct platform requests go: the service's own host table, asked once.
export function getPlatformHosts(): Promise<PlatformHosts> {
  if (!hostsPromise) {
    const t = timeoutSignal(5000);
    hostsPromise = getJSON('/api/platform-hosts', { cache: 'no-store', signal: t.signal })
      .finally(t.done)
      .then((v) => {
        const out: PlatformHosts = { ...DEFAULT_PLATFORM_HOSTS };
        if (v && typeof v === 'object') {
          for (const [k, base] of Object.entries(v as Record<string, unknown>)) {
            if (typeof base === 'string' && /^https?:\/\/[^/?#\s]+$/i.test(base)) out[k] = base;
          }
        }
        return out;
      })
      .catch(() => {
        hostsPromise = null; // ask again next time
        return { ...DEFAULT_PLATFORM_HOSTS };
      });
  }
  return hostsPromise;
}

export function resetPlatformHostsForTest(): void {
  hostsPromise = null;
}

// ---- source script ----------------------------------------------------------------------

export interface StoredScript {
  text: string;
  kind: string; // "custom" or "builtin"
}

export async function getSourceScript(): Promise<StoredScript> {
  const res = await fetch('/api/source-script', { cache: 'no-store' });
  if (!res.ok) throw new ApiError(res.status, '音源脚本文件未找到');
  const text = await res.text();
  return { text, kind: res.headers.get('X-Yorvi-Source-Kind') ?? '' };
}

export async function storeSourceScript(text: string): Promise<void> {
  const res = await fetch('/api/source-script', {
    method: 'POST',
    headers: { 'Content-Type': 'application/javascript; charset=utf-8' },
    body: text,
  });
  if (!res.ok) throw await replyError(res);
}

export async function removeSourceScript(): Promise<void> {
  const res = await fetch('/api/source-script', { method: 'DELETE' });
  if (!res.ok) throw await replyError(res);
}

// ---- search, lyric, playlist --------------------------------------------------------------

// The service's search answer. Throws on network and JSON failures only; a non-success
// status comes back as { ok: false }.
export async function searchOnService(
  keyword: string,
  source: string,
  page: number,
  pagesize: number,
): Promise<{ ok: boolean; status: number; data?: unknown }> {
  const res = await fetch(`/api/search?${query({ keyword, source, page, pagesize })}`);
  if (!res.ok) return { ok: false, status: res.status };
  return { ok: true, status: res.status, data: await res.json() };
}

function songQuery(song: Partial<SearchSong>) {
  return {
    source: song.source ?? '',
    songmid: song.songmid ?? '',
    title: song.name ?? '',
    singer: song.singer ?? '',
  };
}

// The lyric the service finds, "" when the service answers without one.
export async function lyricFromService(song: Partial<SearchSong>): Promise<string> {
  const v = await getJSON(`/api/lyric?${query(songQuery(song))}`);
  const lyric = v && typeof v === 'object' ? (v as { lyric?: unknown }).lyric : undefined;
  return typeof lyric === 'string' ? lyric : '';
}

// The playlist's tracks as the service maps them. Throws ApiError on a failure.
export async function playlistFromService(id: string): Promise<unknown> {
  return getJSON(`/api/playlist?${query({ id })}`);
}

// ---- resolution and probe --------------------------------------------------------------------

// The service's resolution: the parsed answer, or null for a non-success status. Throws on
// network failure, time-out and bad JSON.
export async function resolveOnService(
  song: Partial<SearchSong>,
  quality: Quality | string,
  timeoutMs: number,
): Promise<unknown | null> {
  const t = timeoutSignal(timeoutMs);
  try {
    const res = await fetch(`/api/resolve?${query({ ...songQuery(song), quality })}`, {
      signal: t.signal,
    });
    if (!res.ok) return null;
    return await res.json();
  } finally {
    t.done();
  }
}

// The probed format of an address ("mp3", "flac", "m4a"); null when the probe refused it.
// Throws on network failure and time-out.
export async function probeAudio(url: string, timeoutMs: number): Promise<string | null> {
  const t = timeoutSignal(timeoutMs);
  try {
    const res = await fetch('/api/probe-audio', {
      method: 'POST',
      headers: JSON_HEADERS,
      body: JSON.stringify({ url }),
      signal: t.signal,
    });
    if (!res.ok) return null;
    const v = (await res.json()) as { format?: unknown } | null;
    return v && typeof v.format === 'string' ? v.format : '';
  } finally {
    t.done();
  }
}

// ---- script requests through the service ----------------------------------------------------

export interface RelayEnvelope {
  url: string;
  method: string;
  headers: [string, string][];
  body?: string; // Base64 of the body bytes
  timeout: number;
}

// Sends a script's request through the service's relay. The reply's body is the target's
// body; X-Source-Status, X-Source-Status-Text and X-Source-Headers describe its answer.
export function relaySourceRequest(env: RelayEnvelope, signal: AbortSignal): Promise<Response> {
  return fetch('/api/source-request', {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify(env),
    signal,
    cache: 'no-store',
  });
}

// ---- downloads -----------------------------------------------------------------------------

export async function submitDownload(order: DownloadRequest): Promise<void> {
  const res = await fetch('/api/download', {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify(order),
  });
  if (!res.ok) throw new Error('提交下载任务失败');
}

// The task list; throws when the service cannot be asked or does not answer a list.
export async function getTasks(): Promise<TaskInfo[]> {
  const v = await getJSON('/api/tasks', { cache: 'no-store' });
  if (!Array.isArray(v)) throw new Error('任务列表无效');
  return v as TaskInfo[];
}

// The service's answer to an action on a task; an unreadable answer is an empty record.
// Throws when the service cannot be reached, and with `throwRefusal` on a refusal (ApiError).
async function postTaskAction(path: string, id: string, throwRefusal = false): Promise<{ success?: unknown }> {
  const res = await fetch(path, {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify({ id }),
  });
  if (throwRefusal && !res.ok) throw await replyError(res);
  try {
    const v = await res.json();
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

export function cancelTask(id: string): Promise<{ success?: unknown }> {
  return postTaskAction('/api/cancel-task', id);
}

// A refusal (for example a full queue, 503) throws the service's own text as an ApiError.
export function retryTask(id: string): Promise<{ success?: unknown }> {
  return postTaskAction('/api/retry-task', id, true);
}

// Drops the finished tasks from the service's table; the number dropped.
export async function clearCompletedTasks(): Promise<number> {
  const v = (await getJSON('/api/clear-tasks', { method: 'POST' })) as { removed?: unknown };
  return typeof v?.removed === 'number' ? v.removed : 0;
}

export async function getMaxConcurrent(): Promise<number> {
  const v = (await getJSON('/api/concurrency', { cache: 'no-store' })) as { maxConcurrent?: unknown };
  if (typeof v?.maxConcurrent !== 'number') throw new Error('并发数无效');
  return v.maxConcurrent;
}

export async function setMaxConcurrent(n: number): Promise<number> {
  const v = (await getJSON('/api/concurrency', {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify({ maxConcurrent: n }),
  })) as { maxConcurrent?: unknown };
  return typeof v?.maxConcurrent === 'number' ? v.maxConcurrent : n;
}

// ---- files already downloaded ------------------------------------------------------------------

// A file the download folder already holds for a name.
export interface ExistingFile {
  file: string; // its name in the folder
  format: string; // "flac" or "mp3"
  size: number; // bytes
}

// Names the service looks up in one request.
export const MAX_EXISTING_NAMES = 5000;

function existingFile(v: unknown): ExistingFile | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.file !== 'string' || typeof r.format !== 'string') return null;
  return { file: r.file, format: r.format, size: typeof r.size === 'number' ? r.size : 0 };
}

// Which of the base names (file names without extension) a download into `saveDir` would find
// already there, keyed by the name as given. Longer lists go in several requests. Throws on
// any failure.
export async function existingFiles(
  saveDir: string,
  names: readonly string[],
  signal?: AbortSignal,
  perRequest = MAX_EXISTING_NAMES,
): Promise<Map<string, ExistingFile>> {
  const found = new Map<string, ExistingFile>();
  for (let i = 0; i < names.length; i += perRequest) {
    const v = (await getJSON('/api/existing-files', {
      method: 'POST',
      headers: JSON_HEADERS,
      body: JSON.stringify({ saveDir, names: names.slice(i, i + perRequest) }),
      cache: 'no-store',
      signal,
    })) as { existing?: unknown } | null;
    const existing = v?.existing;
    if (!existing || typeof existing !== 'object') throw new Error('已下载文件查询结果无效');
    for (const [name, entry] of Object.entries(existing as Record<string, unknown>)) {
      const file = existingFile(entry);
      if (file) found.set(name, file);
    }
  }
  return found;
}

// ---- desktop ---------------------------------------------------------------------------------

// The folder the user chose; "" when the dialog was closed. Throws on request or JSON failure.
// The spectrogram picture of a finished task's file, as an object URL the caller revokes.
// Fetched rather than linked: the service shows the user's files to its own scripts only.
export async function fetchSpectrogram(taskId: string, signal?: AbortSignal): Promise<string> {
  const res = await fetch(`/api/spectrogram?${query({ id: taskId })}`, { signal });
  if (!res.ok) throw await replyError(res);
  return URL.createObjectURL(await res.blob());
}

export async function selectDir(): Promise<string> {
  const res = await fetch('/api/select-dir', { method: 'POST' });
  const v = (await res.json()) as { selectedDir?: unknown } | null;
  return v && typeof v.selectedDir === 'string' ? v.selectedDir : '';
}

// Opens a folder or shows a file; the answer and any failure are ignored.
export async function openFolder(path: string): Promise<void> {
  try {
    await fetch('/api/open-folder', {
      method: 'POST',
      headers: JSON_HEADERS,
      body: JSON.stringify({ path }),
    });
  } catch {
    // nothing to tell the user
  }
}
