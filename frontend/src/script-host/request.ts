// lx.request: a source script's HTTP request. The service performs it (scripts set Referer,
// Cookie and other headers a page may not send, and call servers that send no cross-origin
// headers); the page keeps the time-out, the size cap and the callback shapes.

import { ApiError, relaySourceRequest } from '../api';
import { bytesToBase64 } from './bytes';

export const MAX_BODY_BYTES = 2 * 1024 * 1024;
const DEFAULT_TIMEOUT_MS = 15_000;
const MAX_TIMEOUT_MS = 30_000;
const TIMEOUT_ERROR = '音源请求超时';
const FAILED_ERROR = '音源网络或响应读取失败';

export interface SourceResponse {
  statusCode: number;
  statusMessage: string;
  headers: Record<string, string>;
  body: unknown;
}
type Callback = (err: Error | null, resp: SourceResponse | null, body: unknown) => void;

export function requestTimeout(option: unknown): number {
  const t = Number(option);
  return t > 0 ? Math.min(t, MAX_TIMEOUT_MS) : DEFAULT_TIMEOUT_MS;
}

class Timeout extends Error {}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object';
}

// Method, headers and body bytes as the request will be sent.
export async function buildRequest(
  options: Record<string, unknown>,
): Promise<{ method: string; headers: [string, string][]; body?: Uint8Array }> {
  const headers = new Headers();
  if (isRecord(options.headers)) {
    for (const [k, v] of Object.entries(options.headers)) headers.set(k, String(v));
  }
  // What the page's own fetch would send when the script names neither.
  if (!headers.has('user-agent') && typeof navigator !== 'undefined' && navigator.userAgent) {
    headers.set('user-agent', navigator.userAgent);
  }
  if (!headers.has('accept')) headers.set('accept', '*/*');
  const method = (options.method ? String(options.method) : 'GET').toUpperCase();
  let body: Uint8Array | undefined;
  if (method !== 'GET' && method !== 'HEAD') {
    if (isRecord(options.form)) {
      const form = new URLSearchParams();
      for (const [k, v] of Object.entries(options.form)) form.append(k, String(v));
      body = new TextEncoder().encode(form.toString());
      if (!headers.has('content-type')) headers.set('content-type', 'application/x-www-form-urlencoded');
    } else if (isRecord(options.formData)) {
      const fd = new FormData();
      for (const [k, v] of Object.entries(options.formData)) {
        if (v instanceof Blob) fd.append(k, v);
        else fd.append(k, String(v));
      }
      // The engine writes the multipart body and its boundary; a type the script set would
      // name the wrong boundary.
      const encoded = new Request('http://relay.invalid/', { method: 'POST', body: fd });
      body = new Uint8Array(await encoded.arrayBuffer());
      headers.set('content-type', encoded.headers.get('content-type') ?? 'multipart/form-data');
    } else if (options.body !== undefined && options.body !== null) {
      const b = options.body;
      body = new TextEncoder().encode(typeof b === 'string' ? b : JSON.stringify(b));
      if (typeof b === 'object' && !headers.has('content-type')) headers.set('content-type', 'application/json');
    }
  }
  return { method, headers: [...headers.entries()], body };
}

// Reads a body stream up to the cap; more fails. The stream is cancelled on every way out.
export async function readCapped(res: Response, cap = MAX_BODY_BYTES): Promise<Uint8Array> {
  const declared = Number(res.headers.get('content-length'));
  if (declared > cap) {
    await res.body?.cancel().catch(() => {});
    throw new Error('body too large');
  }
  if (!res.body) return new Uint8Array(0);
  const reader = res.body.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > cap) throw new Error('body too large');
      parts.push(value);
    }
  } catch (e) {
    await reader.cancel().catch(() => {});
    throw e;
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

function parseHeaders(text: string | null): Record<string, string> {
  if (!text) return {};
  try {
    const v = JSON.parse(text);
    if (!isRecord(v)) return {};
    const out: Record<string, string> = {};
    for (const [k, val] of Object.entries(v)) out[k] = String(val);
    return out;
  } catch {
    return {};
  }
}

export function decodeBody(bytes: Uint8Array, binary: boolean): unknown {
  if (binary) return bytes;
  const text = new TextDecoder('utf-8').decode(bytes);
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function sourceRequest(url: unknown, options?: unknown, callback?: unknown) {
  const opts = isRecord(options) ? options : {};
  const cb: Callback = typeof callback === 'function' ? (callback as Callback) : () => {};
  const timeout = requestTimeout(opts.timeout);
  const ctl = new AbortController();
  let cancelled = false;
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    ctl.abort(new Timeout());
  }, timeout);

  const deliver = (err: Error | null, resp: SourceResponse | null, body: unknown) => {
    if (cancelled) return;
    try {
      cb(err, resp, body);
    } catch (e) {
      console.error(e); // the script's own callback failed; nothing to undo here
    }
  };

  (async () => {
    try {
      const req = await buildRequest(opts);
      const res = await relaySourceRequest(
        {
          url: String(url),
          method: req.method,
          headers: req.headers,
          body: req.body ? bytesToBase64(req.body) : undefined,
          timeout,
        },
        ctl.signal,
      );
      const bytes = await readCapped(res);
      const body = decodeBody(bytes, opts.binary === true);
      const response: SourceResponse = {
        statusCode: Number(res.headers.get('X-Source-Status')) || 0,
        statusMessage: res.headers.get('X-Source-Status-Text') ?? '',
        headers: parseHeaders(res.headers.get('X-Source-Headers')),
        body,
      };
      clearTimeout(timer);
      deliver(null, response, body);
    } catch (e) {
      // 504: the service gave up waiting for the target.
      if (e instanceof ApiError && e.status === 504) timedOut = true;
      clearTimeout(timer);
      deliver(new Error(timedOut ? TIMEOUT_ERROR : FAILED_ERROR), null, null);
    }
  })();

  const cancel = () => {
    cancelled = true;
    clearTimeout(timer);
    ctl.abort();
  };
  return Object.assign(cancel, { abort: cancel });
}
