import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  ApiError,
  CANCELLED_TEXT,
  TIMEOUT_TEXT,
  UNREACHABLE_TEXT,
  answered,
  cancelTask,
  existingFiles,
  getPlatformHosts,
  getTasks,
  isRefusal,
  lyricFromService,
  openFolder,
  probeAudio,
  resetPlatformHostsForTest,
  resolveOnService,
  searchOnService,
  selectDir,
  setMaxConcurrent,
  storeSourceScript,
  submitDownload,
  DEFAULT_PLATFORM_HOSTS,
} from './index';
import type { DownloadRequest } from '../types';

type FetchImpl = (input: string, init?: RequestInit) => Promise<Response>;

function stubFetch(impl: FetchImpl) {
  vi.stubGlobal('fetch', vi.fn(impl));
}

const reply = (body: string, status = 200) => async () => new Response(body, { status });
const unreachable = async (): Promise<Response> => Promise.reject(new TypeError('Failed to fetch'));
// A fetch that answers only when aborted, the way the page's fetch does.
const hang: FetchImpl = (_input, init) =>
  new Promise((_resolve, reject) => init?.signal?.addEventListener('abort', () => reject(init.signal?.reason)));

const order = { taskId: 't', url: 'http://cdn/a.mp3' } as DownloadRequest;

afterEach(() => {
  vi.unstubAllGlobals();
  resetPlatformHostsForTest();
});

describe('every failure is an ApiError with the status and the service text', () => {
  it.each([
    ['a refusal in words', () => submitDownload(order), reply('下载队列已满，请稍后再试\n', 503), 503, '下载队列已满，请稍后再试'],
    ['a refusal without words', () => storeSourceScript('x'), reply('', 500), 500, '500'],
    ['no answer', () => getTasks(), unreachable, 0, UNREACHABLE_TEXT],
    ['a time-out', () => resolveOnService({ name: 'a' }, '320k', 5), hang, 0, TIMEOUT_TEXT],
    ['a time-out of a probe', () => probeAudio('https://a/b', 5), hang, 0, TIMEOUT_TEXT],
    ['a list that is none', () => getTasks(), reply('{}'), 200, '任务列表无效'],
    ['an answer that is not JSON', () => selectDir(), reply('<html>'), 200, '服务返回的数据无效'],
    ['a member of another type', () => cancelTask('t'), reply('{"success":"true"}'), 200, '服务返回的数据无效'],
    ['a missing member', () => setMaxConcurrent(2), reply('{}'), 200, '并发数无效'],
    ['a lyric that is no text', () => lyricFromService({ name: 'a' }), reply('{"lyric":null}'), 200, '服务返回的数据无效'],
  ])('%s', async (_, run, impl, status, message) => {
    stubFetch(impl);
    const err = await run().then(
      () => null,
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status, message });
    expect(answered(err)).toBe(status !== 0);
    expect(isRefusal(err)).toBe(status >= 300);
  });

  it('a request the caller gives up is cancelled, not timed out', async () => {
    stubFetch(hang);
    const ctl = new AbortController();
    const pending = existingFiles('/m', ['a'], ctl.signal);
    ctl.abort();
    await expect(pending).rejects.toMatchObject({ status: 0, message: CANCELLED_TEXT });
  });
});

describe('success replies', () => {
  it.each([
    ['the task list', () => getTasks(), reply('[]\n'), []],
    ['a cancellation', () => cancelTask('t'), reply('{"success":false}'), { success: false }],
    ['the search answer without hits', () => searchOnService('a', 'kw', 1, 40), reply('{"list":null,"total":0}'), { list: null, total: 0 }],
    ['the probed format', () => probeAudio('https://a/b', 1000), reply('{"format":"flac"}'), 'flac'],
    ['a closed folder dialog', () => selectDir(), reply('{"selectedDir":""}'), ''],
    ['an order, whatever the reply says', () => submitDownload(order), reply('not read'), undefined],
  ])('%s', async (_, run, impl, want) => {
    stubFetch(impl);
    expect(await run()).toEqual(want);
  });

  it('keys found files by the name asked, over several requests', async () => {
    const bodies: string[] = [];
    stubFetch(async (_input, init) => {
      bodies.push(String(init?.body));
      const names = JSON.parse(String(init?.body)).names as string[];
      const existing = Object.fromEntries(names.filter((n) => n !== 'b').map((n) => [n, { file: `${n}.mp3`, format: 'mp3', size: 7 }]));
      return new Response(JSON.stringify({ existing }));
    });
    const found = await existingFiles('/m', ['a', 'b', 'c'], undefined, 2);
    expect([...found.entries()]).toEqual([
      ['a', { file: 'a.mp3', format: 'mp3', size: 7 }],
      ['c', { file: 'c.mp3', format: 'mp3', size: 7 }],
    ]);
    expect(bodies).toEqual(['{"saveDir":"/m","names":["a","b"]}', '{"saveDir":"/m","names":["c"]}']);
  });
});

describe('calls that never fail', () => {
  it('opening a folder ignores every failure', async () => {
    for (const impl of [unreachable, reply('仅允许本机同源请求', 403)]) {
      stubFetch(impl);
      await expect(openFolder('/m')).resolves.toBeUndefined();
    }
  });

  it('the host table falls back to the real platforms and asks again next time', async () => {
    stubFetch(reply('nope', 500));
    expect(await getPlatformHosts()).toEqual(DEFAULT_PLATFORM_HOSTS);
    stubFetch(reply(JSON.stringify({ kuwoSearch: 'http://127.0.0.1:9', qqApi: 'javascript:alert(1)' })));
    expect(await getPlatformHosts()).toEqual({ ...DEFAULT_PLATFORM_HOSTS, kuwoSearch: 'http://127.0.0.1:9' });
  });
});
