import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api', async (orig) => ({
  ...(await orig<typeof import('../api')>()),
  relaySourceRequest: vi.fn(),
}));

import * as api from '../api';
import { buildRequest, readCapped, requestTimeout, sourceRequest } from './request';

const relay = vi.mocked(api.relaySourceRequest);
const text = (b?: Uint8Array) => (b ? new TextDecoder().decode(b) : undefined);

function relayReply(body: BodyInit | null, init: { status?: number; headers?: Record<string, string> } = {}) {
  return new Response(body, {
    status: init.status ?? 200,
    headers: {
      'X-Source-Status': '201',
      'X-Source-Status-Text': 'Created',
      'X-Source-Headers': JSON.stringify({ 'content-type': 'application/json', 'set-cookie': 'a=1' }),
      ...init.headers,
    },
  });
}

// Calls lx.request and resolves with the callback's arguments.
function call(url: string, options: Record<string, unknown>) {
  return new Promise<unknown[]>((resolve) => {
    sourceRequest(url, options, (...args: unknown[]) => resolve(args));
  });
}

beforeEach(() => {
  relay.mockReset();
});
afterEach(() => vi.useRealTimers());

describe('request options', () => {
  it.each([
    [undefined, 15000],
    [0, 15000],
    [-5, 15000],
    ['abc', 15000],
    [5000, 5000],
    ['8000', 8000],
    [60000, 30000],
  ])('timeout %j gives %i ms', (t, want) => {
    expect(requestTimeout(t)).toBe(want);
  });

  it.each([
    ['POST form', { method: 'post', form: { a: 1, b: '中' } }, 'POST', 'a=1&b=%E4%B8%AD', 'application/x-www-form-urlencoded'],
    ['POST form with own type', { method: 'POST', form: { a: 1 }, headers: { 'Content-Type': 'text/x' } }, 'POST', 'a=1', 'text/x'],
    ['GET form', { form: { a: 1 } }, 'GET', undefined, null],
    ['HEAD body', { method: 'head', body: 'x' }, 'HEAD', undefined, null],
    ['POST text body', { method: 'POST', body: 'raw' }, 'POST', 'raw', null],
    ['POST object body', { method: 'PUT', body: { k: [1] } }, 'PUT', '{"k":[1]}', 'application/json'],
    ['POST null body', { method: 'POST', body: null }, 'POST', undefined, null],
  ])('%s', async (_, opts, method, body, type) => {
    const r = await buildRequest(opts);
    expect(r.method).toBe(method);
    expect(text(r.body)).toBe(body);
    expect(new Headers(r.headers).get('content-type')).toBe(type);
  });

  it('sends multipart form data with the engine boundary, not the script type', async () => {
    const r = await buildRequest({
      method: 'POST',
      headers: { 'content-type': 'multipart/form-data', Referer: 'https://r.example/' },
      formData: { a: 'x', file: new Blob(['BLOB']) },
    });
    const type = new Headers(r.headers).get('content-type')!;
    expect(type).toMatch(/^multipart\/form-data; boundary=/);
    expect(text(r.body)).toContain(type.split('boundary=')[1]);
    expect(text(r.body)).toContain('BLOB');
    expect(new Headers(r.headers).get('referer')).toBe('https://r.example/');
  });
});

describe('lx.request through the relay', () => {
  it('hands the callback the response record and parsed JSON', async () => {
    relay.mockResolvedValue(relayReply('{"url":"https://a.example/x.mp3"}'));
    const [err, resp, body] = await call('https://api.example/x', {
      method: 'POST',
      headers: { Cookie: 'c=1', Referer: 'https://r.example/' },
      body: { q: 1 },
      timeout: 60000,
    });
    expect(err).toBeNull();
    expect(body).toEqual({ url: 'https://a.example/x.mp3' });
    expect(resp).toEqual({
      statusCode: 201,
      statusMessage: 'Created',
      headers: { 'content-type': 'application/json', 'set-cookie': 'a=1' },
      body,
    });
    const env = relay.mock.calls[0][0];
    expect(env).toMatchObject({ url: 'https://api.example/x', method: 'POST', timeout: 30000 });
    expect(new Headers(env.headers).get('cookie')).toBe('c=1');
    expect(atob(env.body!)).toBe('{"q":1}');
  });

  it('keeps text that is not JSON, and bytes when binary', async () => {
    relay.mockResolvedValueOnce(relayReply('plain'));
    expect((await call('https://x.example/', {}))[2]).toBe('plain');
    relay.mockResolvedValueOnce(relayReply(new Uint8Array([0, 255])));
    const body = (await call('https://x.example/', { binary: true }))[2] as Uint8Array;
    expect([...body]).toEqual([0, 255]);
  });

  it.each([
    ['a relay time-out', () => Promise.reject(new api.ApiError(504, '音源请求超时')), '音源请求超时'],
    ['a refused target', () => Promise.reject(new api.ApiError(502, '音源网络或响应读取失败')), '音源网络或响应读取失败'],
    ['a network failure', () => Promise.reject(new api.ApiError(0, api.UNREACHABLE_TEXT)), '音源网络或响应读取失败'],
    ['a body over 2 MiB', () => relayReply(new Uint8Array(2 * 1024 * 1024 + 1)), '音源网络或响应读取失败'],
  ])('reports %s', async (_, reply, message) => {
    relay.mockImplementation(reply as never);
    const [err, resp, body] = await call('https://x.example/', {});
    expect((err as Error).message).toBe(message);
    expect(resp).toBeNull();
    expect(body).toBeNull();
  });

  it('accepts exactly 2 MiB and refuses an announced larger body unread', async () => {
    expect((await readCapped(new Response(new Uint8Array(2 * 1024 * 1024)))).length).toBe(2 * 1024 * 1024);
    const res = new Response('small', { headers: { 'content-length': String(3 * 1024 * 1024) } });
    await expect(readCapped(res)).rejects.toThrow();
  });

  it('times out on its own clock and never calls back after cancel', async () => {
    vi.useFakeTimers();
    const hang = (_env: unknown, signal: AbortSignal) =>
      new Promise<Response>((_resolve, reject) => {
        signal.addEventListener('abort', () => reject(signal.reason));
      });
    relay.mockImplementation(hang as never);
    const cb = vi.fn();
    sourceRequest('https://x.example/', { timeout: 1000 }, cb);
    await vi.advanceTimersByTimeAsync(999);
    expect(cb).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(cb.mock.calls[0][0].message).toBe('音源请求超时');

    const cb2 = vi.fn();
    const cancel = sourceRequest('https://x.example/', {}, cb2);
    expect(cancel.abort).toBe(cancel);
    cancel();
    await vi.advanceTimersByTimeAsync(20000);
    expect(cb2).not.toHaveBeenCalled();
  });
});
