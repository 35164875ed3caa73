// The root's handlers as plain functions over their dependencies, so the order of steps and
// the toast texts can be checked without a browser.

import type { DownloadRequest, Quality, ResolvedAudio, SearchSong } from '../types';
import type { ResolveOptions, SourceMeta } from '../script-host';
import { answered, isRefusal, type ApiError } from '../api';
import { errorText } from '../components/format';
import type { Notifier } from '../shared/notifier';
import { buildFileName } from '../shared/fileName';
import type { Settings } from './settings';

// ---- task id and order ---------------------------------------------------------------------

const ID_CHARS = '0123456789abcdefghijklmnopqrstuvwxyz';

// Uniform in [0, 1); the page's secure source when there is one.
export function secureRandom(): number {
  const c = globalThis.crypto;
  if (c && typeof c.getRandomValues === 'function') {
    return c.getRandomValues(new Uint32Array(1))[0] / 2 ** 32;
  }
  return Math.random();
}

// "task_<ms since epoch>_<4 of [0-9a-z]>".
export function makeTaskId(nowMs: number = Date.now(), random: () => number = secureRandom): string {
  let tail = '';
  for (let i = 0; i < 4; i += 1) tail += ID_CHARS[Math.floor(random() * ID_CHARS.length) % ID_CHARS.length];
  return `task_${nowMs}_${tail}`;
}

export function buildDownloadRequest(
  song: SearchSong,
  requested: Quality,
  resolved: ResolvedAudio,
  lyric: string,
  settings: Settings,
  taskId: string,
): DownloadRequest {
  return {
    taskId,
    url: resolved.url,
    title: song.name,
    singer: song.singer,
    album: song.album ?? '',
    quality: resolved.actualQuality,
    requestedQuality: requested,
    format: resolved.format || (resolved.actualQuality === 'flac' ? 'flac' : 'mp3'),
    coverUrl: song.cover ?? '',
    lyric,
    saveDir: settings.downloadDir,
    fileName: buildFileName(settings.fileNamePattern, song),
    embedCover: settings.embedCover,
    embedLyrics: settings.embedLyrics,
    saveLrcFile: settings.saveLrcFile,
    source: song.source,
    songmid: song.songmid,
    checkAudio: settings.checkAudio,
  };
}

// ---- downloads ----------------------------------------------------------------------------------

export interface DownloadDeps {
  resolve(song: SearchSong, quality: Quality, options: ResolveOptions): Promise<ResolvedAudio>;
  fetchLyric(song: SearchSong): Promise<string>;
  submit(order: DownloadRequest): Promise<void>;
  poll(): void;
  notify: Notifier;
  settings(): Settings;
  taskId(): string;
  toastKey(): string;
  // Ids of the songs whose file is already in the download folder (asked only when skipping
  // is on).
  downloaded(songs: readonly SearchSong[]): Promise<ReadonlySet<string>>;
  // Asks the user a yes-or-no question; true for yes.
  confirm(text: string): Promise<boolean>;
}

// The songs already downloaded; none when the service cannot tell, so a failed look-up never
// keeps a song from being downloaded.
async function alreadyDownloaded(songs: readonly SearchSong[], deps: DownloadDeps): Promise<ReadonlySet<string>> {
  try {
    return await deps.downloaded(songs);
  } catch {
    return new Set();
  }
}

// With skipping on, a song already in the folder is downloaded again only when the user says
// so. True when the service accepted an order.
export async function downloadSong(song: SearchSong, quality: Quality, deps: DownloadDeps): Promise<boolean> {
  if (deps.settings().skipDownloaded && (await alreadyDownloaded([song], deps)).has(song.id)) {
    if (!(await deps.confirm(`「${song.name}」已在下载目录中，是否重新下载？`))) return false;
  }
  return submitSong(song, quality, deps);
}

// What a failed download says after "解析下载失败: ". The service refuses an order it finds
// invalid with 400, which the page words as one; any other refusal (a full queue, say) is
// shown in the service's own words.
function downloadFailureText(err: unknown): string {
  return isRefusal(err) && err.status === 400 ? '提交下载任务失败' : errorText(err);
}

// One song from resolution to a queued task; every failure ends in one error toast. True
// when the service accepted the order.
async function submitSong(song: SearchSong, quality: Quality, deps: DownloadDeps): Promise<boolean> {
  const settings = deps.settings();
  const key = deps.toastKey();
  let loadingOpen = true;
  const closeLoading = () => {
    if (loadingOpen) deps.notify.close(key);
    loadingOpen = false;
  };
  deps.notify.loading(key, `正在为《${song.name}》解析 ${quality.toUpperCase()} 直链...`);
  try {
    const resolved = await deps
      .resolve(song, quality, { allowQualityFallback: settings.autoFallback })
      .finally(closeLoading);
    let lyric = '';
    if (settings.embedLyrics || settings.saveLrcFile) {
      // A missing lyric never stops the download.
      lyric = await deps.fetchLyric(song).catch(() => '');
      if (typeof lyric !== 'string') lyric = '';
    }
    await deps.submit(buildDownloadRequest(song, quality, resolved, lyric, settings, deps.taskId()));
    deps.notify.success(`已添加任务: ${song.name} [${resolved.resolver}]`);
    deps.poll();
    return true;
  } catch (err) {
    closeLoading();
    deps.notify.error(`解析下载失败: ${downloadFailureText(err)}`);
    return false;
  }
}

// The songs a batch downloads and how many it leaves out: with skipping on, those already in
// the folder stay out without a question.
async function batchSongs(
  songs: readonly SearchSong[],
  deps: DownloadDeps,
): Promise<{ todo: readonly SearchSong[]; skipped: number }> {
  if (!deps.settings().skipDownloaded) return { todo: songs, skipped: 0 };
  const have = await alreadyDownloaded(songs, deps);
  const todo = songs.filter((s) => !have.has(s.id));
  return { todo, skipped: songs.length - todo.length };
}

// The songs one after the other; a failed song has shown its own toast and the rest go on.
export async function downloadBatch(songs: readonly SearchSong[], quality: Quality, deps: DownloadDeps): Promise<void> {
  const { todo, skipped } = await batchSongs(songs, deps);
  if (todo.length > 0 || skipped === 0) {
    deps.notify.info(`已开始逐一解析添加 ${todo.length} 首歌曲到下载队列...`);
  }
  if (skipped > 0) deps.notify.info(`已跳过 ${skipped} 首已下载的歌曲`);
  for (const song of todo) {
    try {
      await submitSong(song, quality, deps);
    } catch {
      // downloadSong reports its own failures; nothing may stop the batch
    }
  }
}

// ---- cancellation and retry -------------------------------------------------------------------

// Asks the service to act on a task and says how it went: `done` for success, `refused` for
// a "no" or an answer that cannot be read, and `refusal` for a reply with a failure status.
// An unreachable service says nothing.
async function taskActionFlow(
  ask: () => Promise<{ success?: unknown }>,
  texts: { done: string; refused: string; refusal(e: ApiError): string },
  deps: { poll(): void; notify: Notifier },
): Promise<void> {
  let reply: { success?: unknown };
  try {
    reply = await ask();
  } catch (e) {
    if (!answered(e)) return;
    deps.notify.warning(isRefusal(e) ? texts.refusal(e) : texts.refused);
    deps.poll();
    return;
  }
  if (reply && reply.success === true) deps.notify.info(texts.done);
  else deps.notify.warning(texts.refused);
  deps.poll();
}

export interface CancelDeps {
  cancel(id: string): Promise<{ success?: unknown }>;
  poll(): void;
  notify: Notifier;
}

// Whatever the service answers other than success counts as a "no": it reads no reason
// from a refusal.
export function cancelTaskFlow(id: string, deps: CancelDeps): Promise<void> {
  const refused = '任务已结束或正在收尾，无法取消';
  return taskActionFlow(() => deps.cancel(id), { done: '任务已取消', refused, refusal: () => refused }, deps);
}

export interface RetryDeps {
  retry(id: string): Promise<{ success?: unknown }>;
  poll(): void;
  notify: Notifier;
}

// A refusal (a full queue, say) is shown in the service's own words.
export function retryTaskFlow(id: string, deps: RetryDeps): Promise<void> {
  return taskActionFlow(
    () => deps.retry(id),
    { done: '任务已重新加入下载队列', refused: '任务正在进行或已完成，无需重试', refusal: (e) => e.message },
    deps,
  );
}

// ---- preview ------------------------------------------------------------------------------------

export interface PreviewDeps {
  resolve(song: SearchSong, quality: Quality, options: ResolveOptions): Promise<ResolvedAudio>;
  play(song: SearchSong, url: string): void;
  notify: Notifier;
  toastKey(): string;
}

export async function previewFlow(song: SearchSong, deps: PreviewDeps): Promise<void> {
  const key = deps.toastKey();
  deps.notify.loading(key, `正在获取《${song.name}》试听音轨...`);
  let resolved: ResolvedAudio;
  try {
    resolved = await deps.resolve(song, '128k', { preview: true });
  } catch (err) {
    deps.notify.close(key);
    deps.notify.error(`试听加载失败: ${errorText(err)}`);
    return;
  }
  deps.notify.close(key);
  deps.play(song, resolved.url);
}

// ---- folder choice ------------------------------------------------------------------------------

export interface SelectDirDeps {
  select(): Promise<string>;
  apply(dir: string): void;
  notify: Notifier;
}

export async function selectDirFlow(deps: SelectDirDeps): Promise<void> {
  let dir: string;
  try {
    dir = await deps.select();
  } catch (err) {
    deps.notify.error(`选择路径失败: ${errorText(err)}`);
    return;
  }
  if (!dir) return; // dialog closed
  deps.apply(dir);
  deps.notify.success(`已更改下载路径为: ${dir}`);
}

// ---- source script ------------------------------------------------------------------------------

export interface ScriptHostLike {
  meta: SourceMeta;
  initFromScript(text: string, selected?: boolean): boolean;
  clearSource(): void;
}

export function copyMeta(meta: SourceMeta): SourceMeta {
  return {
    ...meta,
    supportedSources: [...(meta.supportedSources ?? [])],
    supportedQualities: [...(meta.supportedQualities ?? [])],
  };
}

// Whether two descriptions show the same thing. A script may declare its platforms late (its
// "inited" message can follow a request), so the root compares its copy with the host's.
export function sameMeta(a: SourceMeta, b: SourceMeta): boolean {
  return (
    a.name === b.name &&
    a.version === b.version &&
    a.author === b.author &&
    a.description === b.description &&
    a.status === b.status &&
    a.error === b.error &&
    a.supportedSources.join('\n') === (b.supportedSources ?? []).join('\n') &&
    a.supportedQualities.join('\n') === (b.supportedQualities ?? []).join('\n')
  );
}

// Loads the stored script into the host. The script runs as the user's choice only when the
// service says it is the user's own ("custom").
export async function loadSourceScript(
  fetchScript: () => Promise<{ text: string; kind: string }>,
  host: ScriptHostLike,
): Promise<{ ok: boolean; meta: SourceMeta }> {
  try {
    const { text, kind } = await fetchScript();
    const ok = host.initFromScript(text, kind === 'custom');
    return { ok, meta: copyMeta(host.meta) };
  } catch {
    try {
      host.clearSource();
    } catch {
      // the description below still says what is loaded
    }
    return { ok: false, meta: copyMeta(host.meta) };
  }
}

// ---- concurrency --------------------------------------------------------------------------------

export interface ConcurrencyDeps {
  push(n: number): Promise<number>;
  apply(n: number): void;
  notify: Notifier;
}

// Sends slider moves to the engine one after the other, so the engine applies them in the
// order made; moves made while one is on its way collapse into the latest. Only the answer
// to the last move is shown; a refused move puts the slider back to what the engine last
// reported.
export function createConcurrencyControl(deps: ConcurrencyDeps, initial = 3) {
  let reported = initial;
  let next: number | null = null;
  let sending: Promise<void> | null = null;
  const drain = async () => {
    while (next !== null) {
      const n = next;
      next = null;
      try {
        reported = await deps.push(n);
        if (next === null) deps.apply(reported);
      } catch (err) {
        deps.notify.error(`设置并发数失败: ${errorText(err)}`);
        if (next === null) deps.apply(reported);
      }
    }
    sending = null;
  };
  return {
    setReported(n: number) {
      reported = n;
    },
    change(n: number): Promise<void> {
      next = n;
      if (!sending) sending = drain();
      return sending;
    },
  };
}
