import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api', async (orig) => ({
  ...(await orig<typeof import('../api')>()),
  probeAudio: vi.fn(),
  resolveOnService: vi.fn(),
  relaySourceRequest: vi.fn(),
}));

import * as api from '../api';
import type { SearchSong } from '../types';
import { SourceScriptHost, candidateQualities, checkMediaUrl, headerTag, musicUrlRequest } from './index';

const probe = vi.mocked(api.probeAudio);
const backend = vi.mocked(api.resolveOnService);

const song = (over: Partial<SearchSong> = {}): SearchSong => ({
  id: 'kw_1',
  source: 'kw',
  name: '晴天',
  singer: '周杰伦',
  album: '叶惠美',
  duration: 269,
  cover: '',
  songmid: '1001',
  types: [],
  ...over,
});

// A fresh host per test: the page keeps one, tests must not share state.
const newHost = () => new (SourceScriptHost as unknown as { new (): SourceScriptHost })();

// A script whose handler answers from a table of quality -> address and logs what it was asked.
function tableScript(table: Record<string, string>, inited = '') {
  return `
    globalThis.__asked = [];
    lx.on(lx.EVENT_NAMES.request, ({ info }) => { globalThis.__asked.push(info.type); return ${JSON.stringify(table)}[info.type]; });
    ${inited}`;
}
const asked = () => (globalThis as unknown as { __asked: string[] }).__asked;

beforeEach(() => {
  probe.mockReset();
  backend.mockReset();
});
afterEach(() => vi.useRealTimers());

describe('candidate qualities', () => {
  it.each([
    ['flac', {}, [], [], ['flac', '320k', '128k']],
    ['320k', {}, [], [], ['320k', '128k']],
    ['320k', { preview: true }, [], [], ['320k', '128k', 'flac']],
    ['128k', { preview: true }, [], [], ['128k', '320k', 'flac']],
    ['128k', {}, [], [], ['128k']],
    ['flac', { allowQualityFallback: false, preview: true }, [], [], ['flac']],
    ['flac', {}, ['320k', '128k'], [], ['320k', '128k']],
    ['flac', {}, [], ['128k'], ['128k']],
    ['flac', {}, ['flac'], ['128k'], []],
    ['999k', {}, [], [], []],
  ])('%s %j declared=%j types=%j', (q, opts, declared, types, want) => {
    expect(candidateQualities(q, opts, declared, types)).toEqual(want);
  });
});

describe('checkMediaUrl', () => {
  it.each([
    ['  https://cdn.example/a.mp3  ', 'https://cdn.example/a.mp3'],
    ['http://1.2.3.4:8080/x?y=1', 'http://1.2.3.4:8080/x?y=1'],
    ['ftp://cdn.example/a.mp3', null],
    ['https://user:pw@cdn.example/a.mp3', null],
    ['https://user@cdn.example/a.mp3', null],
    ['/relative.mp3', null],
    ['javascript:alert(1)', null],
    [`https://cdn.example/${'a'.repeat(8200)}`, null],
    [42, null],
    [null, null],
  ])('case %#', (v, want) => {
    expect(checkMediaUrl(v)).toBe(want);
  });
});

describe('loading a script', () => {
  it('reads header tags with defaults', () => {
    const text = '/**\n * @name  酷音源 \n * @version 2.1\n * @author\tsomeone\n * @homepage https://h.example\n */';
    expect(headerTag(text, 'name')).toBe('酷音源');
    expect(headerTag(text, 'author')).toBe('someone');
    const host = newHost();
    host.initFromScript('lx.on("request", () => "")');
    expect(host.meta).toMatchObject({ name: '自定义音源', version: '1.0.0', author: '未知', description: '', status: 'active' });
  });

  it('offers exactly the protocol members', () => {
    const host = newHost();
    host.initFromScript('/* @name T\n@homepage https://h.example\n */ globalThis.__lx = lx; lx.on("request", () => "")');
    const lx = (globalThis as unknown as { __lx: Record<string, unknown> }).__lx;
    expect(Object.keys(lx).sort()).toEqual(
      ['EVENT_NAMES', 'currentScriptInfo', 'env', 'on', 'request', 'send', 'utils', 'version'].sort(),
    );
    expect(lx.version).toBe('2.0.0');
    expect(lx.env).toBe('desktop');
    expect(lx.currentScriptInfo).toMatchObject({ name: 'T', version: '1.0.0', author: '未知', homepage: 'https://h.example' });
    const utils = lx.utils as { buffer: object; crypto: object };
    expect(Object.keys(utils.buffer).sort()).toEqual(['bufToString', 'from']);
    expect(Object.keys(utils.crypto).sort()).toEqual(['aesEncrypt', 'md5', 'randomBytes', 'rsaEncrypt']);
  });

  it.each([
    ['registers and sends inited', 'lx.on("request", () => ""); lx.send("inited", { sources: {} })', true, 'active', undefined],
    ['never registers', 'lx.send("inited", {})', false, 'error', '脚本未注册 lx.on("request") 处理器，无法解析音源'],
    ['throws', 'lx.on("request", () => ""); throw new Error("x")', false, 'error', '音源脚本初始化失败，请检查脚本与洛雪协议是否兼容'],
    ['refuses with status false', 'lx.on("request", () => ""); lx.send("inited", { status: false })', false, 'error', '音源脚本初始化失败，请检查脚本与洛雪协议是否兼容'],
    ['refuses and catches its own refusal', 'lx.on("request", () => ""); try { lx.send("inited", { status: false }) } catch (e) {}', false, 'error', '音源脚本初始化失败，请检查脚本与洛雪协议是否兼容'],
    ['registers a non-function', 'lx.on("request", "nope")', false, 'error', '脚本未注册 lx.on("request") 处理器，无法解析音源'],
    ['has a syntax error', 'lx.on("request", () => "" ', false, 'error', '音源脚本初始化失败，请检查脚本与洛雪协议是否兼容'],
  ])('a script that %s', (_, text, ok, status, error) => {
    const host = newHost();
    expect(host.initFromScript(text)).toBe(ok);
    expect(host.isReady()).toBe(ok);
    expect(host.meta.status).toBe(status);
    expect(host.meta.error).toBe(error);
  });

  it('keeps the declared sources and qualities in fixed order', () => {
    const host = newHost();
    host.initFromScript(`lx.on("request", () => ""); lx.send("inited", { sources: {
      wy: { actions: ["lyric"], qualitys: ["128k"] },
      kw: { actions: ["musicUrl"], qualitys: ["320k", "128k", "999k"] },
      mg: { qualitys: "all" },
      kg: { type: "music" },
    } })`);
    expect(host.meta.supportedSources).toEqual(['kg', 'kw', 'mg']);
    expect(host.meta.supportedQualities).toEqual(['128k', '320k']);
    expect(host.declared).toEqual({ kg: [], kw: ['128k', '320k'], mg: [] });
  });

  it('ignores on and send of an older script, and a later inited of the current one', async () => {
    const host = newHost();
    host.initFromScript('globalThis.__old = lx; lx.on("request", () => "old")');
    const old = (globalThis as unknown as { __old: { on: Function; send: Function } }).__old;
    host.initFromScript('globalThis.__cur = lx; lx.on("request", () => "new")');
    old.on('request', () => 'stale');
    old.send('inited', { sources: { kw: {} } });
    expect(host.declared).toBeNull();
    expect(await host.requestHandler!({})).toBe('new');
    const cur = (globalThis as unknown as { __cur: { send: Function } }).__cur;
    cur.send('updateAlert', { log: 'x' });
    cur.send('inited', { sources: { tx: {} } });
    expect(host.meta.supportedSources).toEqual(['tx']);
  });

  it('clearSource leaves no handler and the default description', () => {
    const host = newHost();
    host.initFromScript('/* @name X */ lx.on("request", () => "")', true);
    host.clearSource();
    expect(host.isReady()).toBe(false);
    expect(host.selected).toBe(false);
    expect(host.meta).toMatchObject({ name: '自定义音源', version: '1.0.0', author: '未知', status: 'error' });
  });

  it('builds the musicUrl request with a hash only where one exists', () => {
    expect(musicUrlRequest(song({ source: 'kg', songmid: 'H1' }), '320k').info.musicInfo).toMatchObject({ hash: 'H1', meta: { songId: 'H1', hash: 'H1' } });
    expect('hash' in musicUrlRequest(song(), '320k').info.musicInfo).toBe(false);
    expect(musicUrlRequest(song({ hash: 'X' }), '128k')).toMatchObject({
      source: 'kw',
      action: 'musicUrl',
      info: { type: '128k', musicInfo: { songmid: '1001', name: '晴天', singer: '周杰伦', source: 'kw', hash: 'X', meta: { albumName: '叶惠美' } } },
    });
  });
});

describe('resolution', () => {
  it('falls from flac to 320k when the flac candidate probes as mp3', async () => {
    const host = newHost();
    host.initFromScript(tableScript({ flac: 'https://a.example/f', '320k': 'https://a.example/m' }), true);
    probe.mockResolvedValue('mp3');
    const r = await host.resolveAudioUrl(song(), 'flac');
    expect(asked()).toEqual(['flac', '320k']);
    expect(r).toEqual({ url: 'https://a.example/m', actualQuality: '320k', format: 'mp3', resolver: '自定义音源 (直链)' });
    expect(backend).not.toHaveBeenCalled();
    expect(probe).toHaveBeenCalledWith('https://a.example/f', 5500);
  });

  it('reports a flac probe of a 320k candidate as flac, and skips it without fallback', async () => {
    const host = newHost();
    host.initFromScript(tableScript({ '320k': 'https://a.example/x', '128k': 'https://a.example/y' }), true);
    probe.mockResolvedValue('flac');
    expect((await host.resolveFromScript(song(), '320k'))?.actualQuality).toBe('flac');
    expect(await host.resolveFromScript(song(), '320k', { allowQualityFallback: false })).toBeNull();
  });

  it('accepts m4a only for previews', async () => {
    const host = newHost();
    host.initFromScript(tableScript({ '128k': 'https://a.example/p' }), true);
    probe.mockResolvedValue('m4a');
    expect(await host.resolveFromScript(song(), '128k')).toBeNull();
    expect((await host.resolveFromScript(song(), '128k', { preview: true }))?.format).toBe('m4a');
  });

  it('skips answers that are not http(s) addresses and candidates the probe refuses', async () => {
    const host = newHost();
    host.initFromScript(
      `lx.on("request", ({ info }) => {
        if (info.type === "flac") return { url: "ftp://x/y" };
        if (info.type === "320k") return Promise.reject(new Error("no"));
        return { url: " https://a.example/z " };
      })`,
      true,
    );
    probe.mockRejectedValueOnce(new api.ApiError(502, '音频探测失败'));
    expect(await host.resolveFromScript(song(), 'flac')).toBeNull();
    expect(probe).toHaveBeenCalledTimes(1);
    probe.mockResolvedValue('mp3');
    expect((await host.resolveFromScript(song(), 'flac'))?.url).toBe('https://a.example/z');
  });

  it('does not send a song of an undeclared platform to the script', async () => {
    const host = newHost();
    host.initFromScript(tableScript({ '320k': 'https://a.example/x' }, 'lx.send("inited", { sources: { kw: { actions: ["musicUrl"], qualitys: ["320k", "128k"] } } })'), true);
    expect(await host.resolveFromScript(song({ source: 'kg' }), '320k')).toBeNull();
    expect(asked()).toEqual([]);
  });

  it('asks a chosen script first, the shipped one after the service', async () => {
    const host = newHost();
    const okBackend = { url: 'https://svc.example/a.mp3', quality: '320k', format: 'mp3', resolver: '' };
    probe.mockResolvedValue('mp3');
    backend.mockResolvedValue(okBackend);

    host.initFromScript(tableScript({ '320k': 'https://s.example/a' }), false);
    expect(await host.resolveAudioUrl(song(), '320k')).toMatchObject({ resolver: '后端统一解析', url: okBackend.url });
    expect(asked()).toEqual([]);

    host.initFromScript(tableScript({ '320k': 'https://s.example/a' }), true);
    expect((await host.resolveAudioUrl(song(), '320k')).url).toBe('https://s.example/a');
    expect(backend).toHaveBeenCalledTimes(1);
  });

  it('ignores an unusable service answer and then asks the shipped script', async () => {
    const host = newHost();
    host.initFromScript(tableScript({ '320k': 'https://s.example/a' }));
    probe.mockResolvedValue('mp3');
    backend.mockResolvedValue({ url: 'https://svc.example/a.m4a', quality: '320k', format: 'm4a', resolver: '' });
    expect((await host.resolveAudioUrl(song(), '320k')).resolver).toBe('自定义音源 (直链)');
  });

  it('takes a lower service quality only when fallback is allowed', async () => {
    const host = newHost();
    backend.mockResolvedValue({ url: 'https://svc.example/a.mp3', quality: '128k', format: 'mp3', resolver: '酷我直链' });
    expect((await host.resolveAudioUrl(song(), '320k')).actualQuality).toBe('128k');
    await expect(host.resolveAudioUrl(song(), '320k', { allowQualityFallback: false })).rejects.toThrow('未找到通过验证的音频直链');
  });

  it('names the script in the failure when only the script is asked', async () => {
    const host = newHost();
    host.initFromScript('lx.on("request", () => null)');
    await expect(host.resolveAudioUrl(song(), '320k', { selectedOnly: true })).rejects.toThrow('当前音源未返回可用音频，请检查平台与网络');
    expect(backend).not.toHaveBeenCalled();
  });

  it('gives up after the deadline when the handler never answers', async () => {
    vi.useFakeTimers();
    const host = newHost();
    host.initFromScript('lx.on("request", () => new Promise(() => {}))', true);
    const run = host.resolveFromScript(song(), 'flac');
    await vi.advanceTimersByTimeAsync(21_999);
    let done = false;
    void run.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(2);
    expect(await run).toBeNull();
  });

  it('stops a run when a newer script is loaded meanwhile', async () => {
    const host = newHost();
    host.initFromScript(tableScript({ flac: 'https://a.example/f', '320k': 'https://a.example/m' }), true);
    probe.mockImplementation(async () => {
      host.initFromScript('lx.on("request", () => "https://b.example/x")', true);
      return 'flac';
    });
    expect(await host.resolveFromScript(song(), 'flac')).toBeNull();
    expect(probe).toHaveBeenCalledTimes(1);
  });
});
