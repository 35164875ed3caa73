// Runs the user's (or the shipped) source script inside the page and finds a verified direct
// audio link for a song: the script, the service's resolver, or both, in a fixed order.
// Every address a script returns is probed by the service before it is used.

import * as api from '../api';
import type { Quality, ResolvedAudio, SearchSong } from '../types';
import { aesEncrypt, bufToString, from, md5, randomBytes, rsaEncrypt } from './bytes';
import { sourceRequest } from './request';
import { QUALITIES } from '../shared/rules';

export { QUALITIES };
export const SCRIPT_SOURCES = ['kg', 'tx', 'wy', 'kw', 'mg'];
export const SCRIPT_RESOLVE_DEADLINE_MS = 22_000;
const PROBE_TIMEOUT_MS = 5_500;
const BACKEND_TIMEOUT_MS = 25_000;

const NO_HANDLER_ERROR = '脚本未注册 lx.on("request") 处理器，无法解析音源';
const INIT_FAILED_ERROR = '音源脚本初始化失败，请检查脚本与洛雪协议是否兼容';

export interface SourceMeta {
  name: string;
  version: string;
  author: string;
  description: string;
  supportedSources: string[];
  supportedQualities: string[];
  status: 'loading' | 'active' | 'error';
  error?: string;
}

export interface ResolveOptions {
  selectedOnly?: boolean;
  preview?: boolean;
  allowQualityFallback?: boolean;
}

type Handler = (request: unknown) => unknown;
type ResolvableSong = Partial<SearchSong> & Pick<SearchSong, 'source'>;

// The text of a validated absolute http(s) address without credentials, else null.
export function checkMediaUrl(value: unknown): string | null {
  if (typeof value !== 'string' || value.length > 8192) return null;
  const text = value.trim();
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
  if (u.username !== '' || u.password !== '') return null;
  return text;
}

// Qualities to ask the script for, in order. Declared and offered lists only narrow it when
// they are not empty.
export function candidateQualities(
  requested: string,
  opts: { allowQualityFallback?: boolean; preview?: boolean },
  declaredForSource: string[] = [],
  songTypes: string[] = [],
): Quality[] {
  const idx = QUALITIES.indexOf(requested as Quality);
  let list: Quality[];
  if (opts.allowQualityFallback === false) {
    list = idx >= 0 ? [QUALITIES[idx]] : [];
  } else if (idx < 0) {
    list = [];
  } else {
    list = [QUALITIES[idx]];
    for (let i = idx - 1; i >= 0; i--) list.push(QUALITIES[i]);
    if (opts.preview) for (let i = idx + 1; i < QUALITIES.length; i++) list.push(QUALITIES[i]);
  }
  return list.filter(
    (q) =>
      (declaredForSource.length === 0 || declaredForSource.includes(q)) &&
      (songTypes.length === 0 || songTypes.includes(q)),
  );
}

// The value that follows the first "@tag" and white space, up to the end of that line.
export function headerTag(text: string, tag: string): string {
  const m = new RegExp(`@${tag}\\s+([^\\r\\n]+)`).exec(text);
  return m ? m[1].trim() : '';
}

function defaultMeta(): SourceMeta {
  return {
    name: 'OrvathSVIP音源',
    version: '1.3.0',
    author: 'SVIP',
    description: '支持酷狗/QQ/网易/酷我/咪咕各平台直链解析',
    supportedSources: [],
    supportedQualities: [],
    status: 'loading',
  };
}

function withTimeout<T>(p: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const t = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), Math.max(0, ms));
  });
  return Promise.race([p, t]).finally(() => clearTimeout(timer));
}

export class SourceScriptHost {
  private static instance: SourceScriptHost | null = null;

  requestHandler: Handler | null = null;
  meta: SourceMeta = defaultMeta();
  selected = false;
  generation = 0;
  declared: Record<string, Quality[]> | null = null;
  // The load that a script refused with `status: false`; it fails even if the script
  // caught the refusal.
  private refusedGeneration = -1;

  static getInstance(): SourceScriptHost {
    if (!SourceScriptHost.instance) SourceScriptHost.instance = new SourceScriptHost();
    return SourceScriptHost.instance;
  }

  isReady(): boolean {
    return this.requestHandler !== null;
  }

  clearSource(): void {
    this.initFromScript('');
  }

  initFromScript(text: string, selected = false): boolean {
    const gen = ++this.generation;
    this.selected = selected;
    this.declared = null;
    this.requestHandler = null;
    this.meta.supportedSources = [];
    this.meta.supportedQualities = [];
    delete this.meta.error;
    this.meta.status = 'loading';

    const homepage = headerTag(text, 'homepage');
    this.meta.name = headerTag(text, 'name') || '自定义音源';
    this.meta.version = headerTag(text, 'version') || '1.0.0';
    this.meta.author = headerTag(text, 'author') || '未知';
    this.meta.description = headerTag(text, 'description');

    const lx = this.makeLx(gen, text, homepage);
    try {
      (globalThis as Record<string, unknown>).lx = lx;
      // The script is a function body in the page's global scope: that is the protocol.
      new Function(text).call(globalThis);
    } catch {
      this.requestHandler = null;
      this.meta.status = 'error';
      this.meta.error = INIT_FAILED_ERROR;
      return false;
    }
    if (this.refusedGeneration === gen) {
      this.requestHandler = null;
      this.meta.status = 'error';
      this.meta.error = INIT_FAILED_ERROR;
      return false;
    }
    if (this.requestHandler) {
      this.meta.status = 'active';
      return true;
    }
    this.meta.status = 'error';
    this.meta.error = NO_HANDLER_ERROR;
    return false;
  }

  // The lx object of one load: `on` and `send` act only while that load is current.
  private makeLx(gen: number, text: string, homepage: string) {
    const info: Record<string, string> = {
      name: this.meta.name,
      description: this.meta.description,
      version: this.meta.version,
      author: this.meta.author,
    };
    if (homepage) info.homepage = homepage;
    info.rawScript = text;
    return {
      EVENT_NAMES: { inited: 'inited', request: 'request', updateAlert: 'updateAlert' },
      version: '2.0.0',
      env: 'desktop',
      currentScriptInfo: info,
      utils: {
        buffer: { from, bufToString },
        crypto: { md5, randomBytes, aesEncrypt, rsaEncrypt },
      },
      request: sourceRequest,
      on: (event: unknown, handler: unknown) => {
        if (gen === this.generation && event === 'request' && typeof handler === 'function') {
          this.requestHandler = handler as Handler;
        }
        return Promise.resolve();
      },
      send: (event: unknown, data: unknown) => {
        if (gen === this.generation && event === 'inited') this.acceptInited(data, gen);
        return Promise.resolve();
      },
    };
  }

  private acceptInited(data: unknown, gen: number): void {
    const d = (data && typeof data === 'object' ? data : {}) as Record<string, unknown>;
    if (d.status === false) {
      this.refusedGeneration = gen;
      throw new Error('音源初始化未通过');
    }
    this.meta.status = 'active';
    const sources = d.sources;
    if (!sources || typeof sources !== 'object') return;
    const declared: Record<string, Quality[]> = {};
    for (const code of SCRIPT_SOURCES) {
      const entry = (sources as Record<string, unknown>)[code];
      if (!entry || typeof entry !== 'object') continue;
      const { actions, qualitys } = entry as { actions?: unknown; qualitys?: unknown };
      if (Array.isArray(actions) && !actions.includes('musicUrl')) continue;
      declared[code] = Array.isArray(qualitys) ? QUALITIES.filter((q) => qualitys.includes(q)) : [];
    }
    this.declared = declared;
    this.meta.supportedSources = SCRIPT_SOURCES.filter((c) => c in declared);
    this.meta.supportedQualities = QUALITIES.filter((q) =>
      Object.values(declared).some((list) => list.includes(q)),
    );
  }

  async resolveAudioUrl(
    song: ResolvableSong,
    quality: Quality | string,
    options: ResolveOptions = {},
  ): Promise<ResolvedAudio> {
    const scriptFirst = this.selected || !!options.selectedOnly;
    if (scriptFirst) {
      const r = await this.resolveFromScript(song, quality, options);
      if (r) return r;
    }
    if (!options.selectedOnly) {
      const r = await this.resolveFromBackend(song, quality);
      if (r && (options.allowQualityFallback !== false || r.actualQuality === quality)) return r;
    }
    if (!scriptFirst) {
      const r = await this.resolveFromScript(song, quality, options);
      if (r) return r;
    }
    throw new Error(
      options.selectedOnly ? '当前音源未返回可用音频，请检查平台与网络' : '未找到通过验证的音频直链',
    );
  }

  async resolveFromScript(
    song: ResolvableSong,
    quality: Quality | string,
    options: ResolveOptions = {},
  ): Promise<ResolvedAudio | null> {
    const handler = this.requestHandler;
    const gen = this.generation;
    const name = this.meta.name;
    if (!handler) return null;
    if (this.declared && !(song.source in this.declared)) return null;

    const candidates = candidateQualities(
      quality,
      options,
      this.declared?.[song.source] ?? [],
      Array.isArray(song.types) ? song.types : [],
    );
    const deadline = Date.now() + SCRIPT_RESOLVE_DEADLINE_MS;
    const left = () => deadline - Date.now();

    for (const candidate of candidates) {
      if (left() < 1 || gen !== this.generation) break;
      try {
        const answer = await withTimeout(
          new Promise((resolve) => resolve(handler(musicUrlRequest(song, candidate)))),
          left(),
          '音源解析超时',
        );
        const raw = answer !== null && typeof answer === 'object' ? (answer as { url?: unknown }).url : answer;
        const url = checkMediaUrl(raw);
        if (!url || left() < 1 || gen !== this.generation) continue;

        const format = await api.probeAudio(url, Math.min(PROBE_TIMEOUT_MS, left()));
        if (gen !== this.generation) continue;
        const playable = format === 'mp3' || format === 'flac' || (options.preview && format === 'm4a');
        if (!playable || (candidate === 'flac' && format !== 'flac')) continue;
        const actual: Quality = format === 'flac' ? 'flac' : candidate;
        if (options.allowQualityFallback === false && actual !== quality) continue;
        return { url, actualQuality: actual, format, resolver: `${name} (直链)` };
      } catch {
        // a throwing or late handler, or a refused or failed probe: next candidate
      }
    }
    return null;
  }

  async resolveFromBackend(song: ResolvableSong, quality: Quality | string): Promise<ResolvedAudio | null> {
    try {
      const v = await api.resolveOnService(song, quality, BACKEND_TIMEOUT_MS);
      const url = checkMediaUrl(v.url);
      if (!url || !QUALITIES.includes(v.quality as Quality)) return null;
      if (v.format !== 'mp3' && v.format !== 'flac') return null;
      const resolver = typeof v.resolver === 'string' && v.resolver ? v.resolver : '后端统一解析';
      return { url, actualQuality: v.quality as Quality, format: v.format, resolver };
    } catch {
      return null;
    }
  }
}

// The "musicUrl" request a script's handler receives.
export function musicUrlRequest(song: ResolvableSong, type: string) {
  const songmid = song.songmid ?? '';
  const hash = song.hash ?? (song.source === 'kg' ? songmid : undefined);
  const withHash = <T extends object>(o: T) => (hash === undefined ? o : { ...o, hash });
  return {
    source: song.source,
    action: 'musicUrl',
    info: {
      type,
      musicInfo: withHash({
        songmid,
        strMediaMid: song.strMediaMid,
        albumMid: song.albumMid,
        name: song.name,
        singer: song.singer,
        source: song.source,
        meta: withHash({
          songId: songmid,
          albumName: song.album,
          strMediaMid: song.strMediaMid,
          albumMid: song.albumMid,
        }),
      }),
    },
  };
}
