// The one module that talks to the local service. Views and the other modules never call
// fetch on /api/ themselves. Success replies are JSON; failures are plain text with a status.
//
// Every call resolves to its typed value or throws an ApiError; nothing else escapes. The
// types of the replies are those of ../types, checked against the real service's answers by
// the front-end tests, so a reply is checked here only as far as the page relies on it.

import type {
  AppConfig,
  ClearTasksReply,
  ConcurrencyReply,
  DownloadRequest,
  ExistingFile,
  ExistingFilesReply,
  LyricReply,
  PlatformHosts,
  PlaylistResponse,
  ProbeReply,
  Quality,
  ResolveResult,
  SearchResponse,
  SearchSong,
  SelectDirReply,
  TaskActionReply,
  TaskInfo,
} from '../types';

export type { ExistingFile } from '../types';

// What the page says when the service gave no answer at all.
export const UNREACHABLE_TEXT = '无法连接本地服务';
export const TIMEOUT_TEXT = '本地服务响应超时';
export const CANCELLED_TEXT = '请求已取消';
const INVALID_TEXT = '服务返回的数据无效';

// A failed call. `status` is the reply's status code and the message the service's own text
// (the status code when the text is empty); a reply that cannot be read keeps its status with
// a text of ours; status 0 means there was no reply (network failure, time-out, cancelled).
export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// The service answered, whatever it answered.
export function answered(err: unknown): err is ApiError {
  return err instanceof ApiError && err.status !== 0;
}

// The service refused: a reply with a non-success status.
export function isRefusal(err: unknown): err is ApiError {
  return answered(err) && (err.status < 200 || err.status > 299);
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

function noReply(signal: AbortSignal | undefined): ApiError {
  if (!signal?.aborted) return new ApiError(0, UNREACHABLE_TEXT);
  const reason: unknown = signal.reason;
  const timedOut = reason instanceof DOMException && reason.name === 'TimeoutError';
  return new ApiError(0, timedOut ? TIMEOUT_TEXT : CANCELLED_TEXT);
}

interface CallOptions extends RequestInit {
  timeoutMs?: number;
}

// Asks the service and reads a success reply with `read`, all within the time-out when one is
// given. A refusal, no reply, and a reply `read` cannot take all end as an ApiError.
async function call<T>(path: string, options: CallOptions, read: (res: Response) => Promise<T>): Promise<T> {
  const { timeoutMs, ...init } = options;
  const t = timeoutMs === undefined ? null : timeoutSignal(timeoutMs, init.signal ?? undefined);
  const signal = t ? t.signal : (init.signal ?? undefined);
  try {
    const res = await fetch(path, t ? { ...init, signal } : init);
    if (!res.ok) throw await replyError(res);
    return await read(res);
  } catch (e) {
    throw e instanceof ApiError ? e : noReply(signal);
  } finally {
    t?.done();
  }
}

// A JSON reply that `valid` accepts as a T; `invalid` names what was wrong otherwise.
function json<T>(valid: (v: unknown) => boolean, invalid = INVALID_TEXT): (res: Response) => Promise<T> {
  return async (res) => {
    const text = await res.text();
    let v: unknown;
    try {
      v = JSON.parse(text);
    } catch {
      throw new ApiError(res.status, invalid);
    }
    if (!valid(v)) throw new ApiError(res.status, invalid);
    return v as T;
  };
}

const ignoreBody = async (): Promise<void> => {};

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
// An object whose member `key` is of the type `type`.
const has =
  (key: string, type: 'string' | 'number' | 'boolean') =>
  (v: unknown): boolean =>
    isObject(v) && typeof v[key] === type;

function postJSON(body: unknown, init: CallOptions = {}): CallOptions {
  return { ...init, method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(body) };
}

// ---- configuration ----------------------------------------------------------------------

export function getConfig(): Promise<AppConfig> {
  return call('/api/config', { cache: 'no-store' }, json<AppConfig>(isObject));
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
// Never fails: without an answer the real platforms are used (and the service asked again
// next time).
export function getPlatformHosts(): Promise<PlatformHosts> {
  if (!hostsPromise) {
    hostsPromise = call('/api/platform-hosts', { cache: 'no-store', timeoutMs: 5000 }, json<Obj>(isObject))
      .then((v) => {
        const out: PlatformHosts = { ...DEFAULT_PLATFORM_HOSTS };
        for (const [k, base] of Object.entries(v)) {
          if (typeof base === 'string' && /^https?:\/\/[^/?#\s]+$/i.test(base)) out[k] = base;
        }
        return out;
      })
      .catch(() => {
        hostsPromise = null;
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

export function getSourceScript(): Promise<StoredScript> {
  return call('/api/source-script', { cache: 'no-store' }, async (res) => ({
    text: await res.text(),
    kind: res.headers.get('X-Yorvi-Source-Kind') ?? '',
  }));
}

export function storeSourceScript(text: string): Promise<void> {
  return call(
    '/api/source-script',
    { method: 'POST', headers: { 'Content-Type': 'application/javascript; charset=utf-8' }, body: text },
    ignoreBody,
  );
}

export function removeSourceScript(): Promise<void> {
  return call('/api/source-script', { method: 'DELETE' }, ignoreBody);
}

// ---- search, lyric, playlist --------------------------------------------------------------

// The service's search answer; its list is null when nothing was found.
export function searchOnService(
  keyword: string,
  source: string,
  page: number,
  pagesize: number,
): Promise<SearchResponse> {
  return call(
    `/api/search?${query({ keyword, source, page, pagesize })}`,
    {},
    json<SearchResponse>((v) => isObject(v) && (v.list === null || Array.isArray(v.list))),
  );
}

function songQuery(song: Partial<SearchSong>) {
  return {
    source: song.source ?? '',
    songmid: song.songmid ?? '',
    title: song.name ?? '',
    singer: song.singer ?? '',
  };
}

// The lyric the service finds, "" when it has none.
export async function lyricFromService(song: Partial<SearchSong>): Promise<string> {
  const v = await call(`/api/lyric?${query(songQuery(song))}`, {}, json<LyricReply>(has('lyric', 'string')));
  return v.lyric;
}

// The playlist's tracks as the service maps them.
export function playlistFromService(id: string): Promise<PlaylistResponse> {
  return call(
    `/api/playlist?${query({ id })}`,
    {},
    json<PlaylistResponse>((v) => isObject(v) && Array.isArray(v.list), '歌单数据无效'),
  );
}

// ---- resolution and probe --------------------------------------------------------------------

// The service's resolution of a song; the caller validates the address and names.
export function resolveOnService(
  song: Partial<SearchSong>,
  quality: Quality | string,
  timeoutMs: number,
): Promise<ResolveResult> {
  return call(`/api/resolve?${query({ ...songQuery(song), quality })}`, { timeoutMs }, json<ResolveResult>(isObject));
}

// The probed format of an address ("mp3", "flac", "m4a").
export async function probeAudio(url: string, timeoutMs: number): Promise<string> {
  const v = await call('/api/probe-audio', postJSON({ url }, { timeoutMs }), json<ProbeReply>(has('format', 'string')));
  return v.format;
}

// ---- script requests through the service ----------------------------------------------------

export interface RelayEnvelope {
  url: string;
  method: string;
  headers: [string, string][];
  body?: string; // Base64 of the body bytes
  timeout: number;
}

// Sends a script's request through the service's relay and resolves with its unread reply:
// the body is the target's body; X-Source-Status, X-Source-Status-Text and X-Source-Headers
// describe its answer. A refusal of the relay (504: the target did not answer in time) throws.
export function relaySourceRequest(env: RelayEnvelope, signal: AbortSignal): Promise<Response> {
  return call('/api/source-request', postJSON(env, { signal, cache: 'no-store' }), async (res) => res);
}

// ---- downloads -----------------------------------------------------------------------------

// Queues an order. The reply (the new task) is not needed: the next poll lists it.
export function submitDownload(order: DownloadRequest): Promise<void> {
  return call('/api/download', postJSON(order), ignoreBody);
}

export function getTasks(): Promise<TaskInfo[]> {
  return call('/api/tasks', { cache: 'no-store' }, json<TaskInfo[]>(Array.isArray, '任务列表无效'));
}

function taskAction(path: string, id: string): Promise<TaskActionReply> {
  return call(path, postJSON({ id }), json<TaskActionReply>(has('success', 'boolean')));
}

export function cancelTask(id: string): Promise<TaskActionReply> {
  return taskAction('/api/cancel-task', id);
}

// A full queue (503) is refused with the service's own text.
export function retryTask(id: string): Promise<TaskActionReply> {
  return taskAction('/api/retry-task', id);
}

// Drops the finished tasks from the service's table; the number dropped.
export async function clearCompletedTasks(): Promise<number> {
  const v = await call('/api/clear-tasks', { method: 'POST' }, json<ClearTasksReply>(has('removed', 'number')));
  return v.removed;
}

const concurrency = json<ConcurrencyReply>(has('maxConcurrent', 'number'), '并发数无效');

export async function getMaxConcurrent(): Promise<number> {
  return (await call('/api/concurrency', { cache: 'no-store' }, concurrency)).maxConcurrent;
}

// The limit the engine took.
export async function setMaxConcurrent(n: number): Promise<number> {
  return (await call('/api/concurrency', postJSON({ maxConcurrent: n }), concurrency)).maxConcurrent;
}

// ---- files already downloaded ------------------------------------------------------------------

// Names the service looks up in one request.
export const MAX_EXISTING_NAMES = 5000;

function existingFile(v: unknown): ExistingFile | null {
  if (!isObject(v) || typeof v.file !== 'string' || typeof v.format !== 'string') return null;
  return { file: v.file, format: v.format, size: typeof v.size === 'number' ? v.size : 0 };
}

// Which of the base names (file names without extension) a download into `saveDir` would find
// already there, keyed by the name as given. Longer lists go in several requests.
export async function existingFiles(
  saveDir: string,
  names: readonly string[],
  signal?: AbortSignal,
  perRequest = MAX_EXISTING_NAMES,
): Promise<Map<string, ExistingFile>> {
  const found = new Map<string, ExistingFile>();
  for (let i = 0; i < names.length; i += perRequest) {
    const v = await call(
      '/api/existing-files',
      postJSON({ saveDir, names: names.slice(i, i + perRequest) }, { cache: 'no-store', signal }),
      json<ExistingFilesReply>((r) => isObject(r) && isObject(r.existing), '已下载文件查询结果无效'),
    );
    for (const [name, entry] of Object.entries(v.existing)) {
      const file = existingFile(entry);
      if (file) found.set(name, file);
    }
  }
  return found;
}

// ---- desktop ---------------------------------------------------------------------------------

// The spectrogram picture of a finished task's file, as an object URL the caller revokes.
// Fetched rather than linked: the service shows the user's files to its own scripts only.
export function fetchSpectrogram(taskId: string, signal?: AbortSignal): Promise<string> {
  return call(`/api/spectrogram?${query({ id: taskId })}`, { signal }, async (res) =>
    URL.createObjectURL(await res.blob()),
  );
}

// The folder the user chose; "" when the dialog was closed.
export async function selectDir(): Promise<string> {
  return (await call('/api/select-dir', { method: 'POST' }, json<SelectDirReply>(has('selectedDir', 'string'))))
    .selectedDir;
}

// Opens a folder or shows a file. Never fails: the answer and any failure are ignored.
export async function openFolder(path: string): Promise<void> {
  await call('/api/open-folder', postJSON({ path }), ignoreBody).catch(() => {});
}
