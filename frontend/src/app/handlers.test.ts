import { describe, expect, it, vi } from 'vitest';
import type { DownloadRequest, Quality, ResolvedAudio, SearchSong } from '../types';
import type { SourceMeta } from '../script-host';
import {
  cancelTaskFlow,
  createConcurrencyControl,
  downloadBatch,
  downloadSong,
  loadSourceScript,
  makeTaskId,
  previewFlow,
  retryTaskFlow,
  sameMeta,
  selectDirFlow,
  type DownloadDeps,
} from './handlers';
import type { Notifier } from '../shared/notifier';
import { DEFAULT_SETTINGS, type Settings } from './settings';
import { ApiError, UNREACHABLE_TEXT } from '../api';

function recorder() {
  const log: string[] = [];
  const notify: Notifier = {
    success: (t) => log.push(`success:${t}`),
    info: (t) => log.push(`info:${t}`),
    warning: (t) => log.push(`warning:${t}`),
    error: (t) => log.push(`error:${t}`),
    loading: (k, t) => log.push(`loading(${k}):${t}`),
    close: (k) => log.push(`close(${k})`),
  };
  return { log, notify };
}

function song(name: string, extra: Partial<SearchSong> = {}): SearchSong {
  return {
    id: `kw_${name}`,
    source: 'kw',
    name,
    singer: 'X',
    album: '专辑',
    duration: 200,
    cover: 'http://img/c.jpg',
    songmid: `mid_${name}`,
    types: ['128k', '320k', 'flac'],
    ...extra,
  };
}

const resolved = (q: Quality, format = ''): ResolvedAudio => ({
  url: 'http://cdn/a',
  actualQuality: q,
  format,
  resolver: '自定义音源',
});

function downloadDeps(over: Partial<DownloadDeps> = {}, settings: Partial<Settings> = {}) {
  const { log, notify } = recorder();
  const orders: DownloadRequest[] = [];
  const deps: DownloadDeps = {
    resolve: vi.fn(async (_s: SearchSong, q: Quality) => resolved(q)),
    fetchLyric: vi.fn(async () => '[00:01.00]歌词'),
    submit: vi.fn(async (o: DownloadRequest) => void orders.push(o)),
    poll: vi.fn(),
    notify,
    settings: () => ({ ...DEFAULT_SETTINGS, downloadDir: '/music', ...settings }),
    taskId: () => 'task_1_abcd',
    toastKey: () => 'k',
    downloaded: vi.fn(async () => new Set<string>()),
    confirm: vi.fn(async () => true),
    ...over,
  };
  return { deps, log, orders };
}

describe('makeTaskId', () => {
  it('is task_<ms>_<4 of [0-9a-z]>', () => {
    expect(makeTaskId(1700000000123, () => 0)).toBe('task_1700000000123_0000');
    expect(makeTaskId(5, () => 0.99999)).toBe('task_5_zzzz');
    expect(makeTaskId()).toMatch(/^task_\d{13}_[0-9a-z]{4}$/);
  });
});

describe('downloadSong', () => {
  it('submits the full order and reports the resolver', async () => {
    const { deps, log, orders } = downloadDeps();
    expect(await downloadSong(song('晴天'), 'flac', deps)).toBe(true);
    expect(orders).toEqual([
      {
        taskId: 'task_1_abcd',
        url: 'http://cdn/a',
        title: '晴天',
        singer: 'X',
        album: '专辑',
        quality: 'flac',
        requestedQuality: 'flac',
        format: 'flac',
        coverUrl: 'http://img/c.jpg',
        lyric: '[00:01.00]歌词',
        saveDir: '/music',
        fileName: 'X - 晴天',
        embedCover: true,
        embedLyrics: true,
        saveLrcFile: false,
        source: 'kw',
        songmid: 'mid_晴天',
        checkAudio: true,
      },
    ]);
    expect(deps.resolve).toHaveBeenCalledWith(expect.anything(), 'flac', { allowQualityFallback: true });
    expect(log).toEqual(['loading(k):正在为《晴天》解析 FLAC 直链...', 'close(k)', 'success:已添加任务: 晴天 [自定义音源]']);
    expect(deps.poll).toHaveBeenCalledTimes(1);
  });

  it('submits the quality and format the resolution fell back to', async () => {
    const { deps, orders } = downloadDeps({ resolve: async () => resolved('320k', 'mp3') });
    await downloadSong(song('a'), 'flac', deps);
    expect([orders[0].quality, orders[0].requestedQuality, orders[0].format]).toEqual(['320k', 'flac', 'mp3']);
  });

  it('derives the format from the quality when the resolution gives none', async () => {
    const { deps, orders } = downloadDeps({ resolve: async () => resolved('128k') });
    await downloadSong(song('a'), '128k', deps);
    expect(orders[0].format).toBe('mp3');
  });

  it('asks for no lyric when neither lyric setting is on', async () => {
    const { deps, orders } = downloadDeps({}, { embedLyrics: false, saveLrcFile: false, autoFallback: false });
    await downloadSong(song('a'), '320k', deps);
    expect(deps.fetchLyric).not.toHaveBeenCalled();
    expect(orders[0].lyric).toBe('');
    expect(deps.resolve).toHaveBeenCalledWith(expect.anything(), '320k', { allowQualityFallback: false });
  });

  it('goes on with an empty lyric when the lyric lookup fails', async () => {
    const { deps, orders } = downloadDeps(
      { fetchLyric: async () => Promise.reject(new Error('x')) },
      { embedLyrics: false, saveLrcFile: true },
    );
    expect(await downloadSong(song('a'), '320k', deps)).toBe(true);
    expect(orders[0].lyric).toBe('');
  });

  it.each([
    ['resolution', { resolve: async () => Promise.reject(new Error('未找到通过验证的音频直链')) }, '未找到通过验证的音频直链'],
    ['submission', { submit: async () => Promise.reject(new Error('提交下载任务失败')) }, '提交下载任务失败'],
  ])('a failed %s closes the loading toast once and shows one error', async (_n, over, msg) => {
    const { deps, log } = downloadDeps(over as Partial<DownloadDeps>);
    expect(await downloadSong(song('晴天'), '320k', deps)).toBe(false);
    expect(log).toEqual(['loading(k):正在为《晴天》解析 320K 直链...', 'close(k)', `error:解析下载失败: ${msg}`]);
    expect(deps.poll).not.toHaveBeenCalled();
  });
});

describe('downloadBatch', () => {
  it('goes on after a failing song and keeps the order', async () => {
    let active = 0;
    const { deps, log, orders } = downloadDeps({
      resolve: async (s: SearchSong, q: Quality) => {
        active += 1;
        expect(active).toBe(1); // one at a time
        await new Promise((r) => setTimeout(r, 1));
        active -= 1;
        if (s.name === '二') throw new Error('未找到通过验证的音频直链');
        return resolved(q);
      },
    });
    await downloadBatch([song('一'), song('二'), song('三')], '320k', deps);
    expect(orders.map((o) => o.title)).toEqual(['一', '三']);
    expect(log[0]).toBe('info:已开始逐一解析添加 3 首歌曲到下载队列...');
    expect(log.filter((l) => l.startsWith('error:'))).toEqual(['error:解析下载失败: 未找到通过验证的音频直链']);
  });
});

describe('skipping songs already downloaded', () => {
  const have = (...names: string[]) => vi.fn(async () => new Set(names.map((n) => `kw_${n}`)));

  it('asks nothing and downloads everything while the setting is off', async () => {
    const { deps, orders } = downloadDeps({ downloaded: have('一', '二') });
    await downloadSong(song('一'), '320k', deps);
    await downloadBatch([song('一'), song('二')], '320k', deps);
    expect(orders.map((o) => o.title)).toEqual(['一', '一', '二']);
    expect(deps.downloaded).not.toHaveBeenCalled();
    expect(deps.confirm).not.toHaveBeenCalled();
  });

  it.each([
    [true, ['晴天']],
    [false, []],
  ])('a single download of a song in the folder asks first (answer %s)', async (answer, submitted) => {
    const { deps, log, orders } = downloadDeps(
      { downloaded: have('晴天'), confirm: vi.fn(async () => answer) },
      { skipDownloaded: true },
    );
    expect(await downloadSong(song('晴天'), '320k', deps)).toBe(answer);
    expect(deps.confirm).toHaveBeenCalledWith('「晴天」已在下载目录中，是否重新下载？');
    expect(orders.map((o) => o.title)).toEqual(submitted);
    if (!answer) {
      expect(deps.resolve).not.toHaveBeenCalled(); // nothing asked of any platform
      expect(log).toEqual([]);
    }
  });

  it('a song not in the folder, or a look-up that fails, downloads without a question', async () => {
    for (const downloaded of [have('别的'), vi.fn(async () => Promise.reject(new Error('down')))]) {
      const { deps, orders } = downloadDeps({ downloaded }, { skipDownloaded: true });
      expect(await downloadSong(song('晴天'), '320k', deps)).toBe(true);
      expect(deps.confirm).not.toHaveBeenCalled();
      expect(orders).toHaveLength(1);
    }
  });

  it('a batch leaves the songs in the folder out, asks once and says how many', async () => {
    const { deps, log, orders } = downloadDeps({ downloaded: have('二', '四') }, { skipDownloaded: true });
    await downloadBatch([song('一'), song('二'), song('三'), song('四')], '320k', deps);
    expect(orders.map((o) => o.title)).toEqual(['一', '三']);
    expect(deps.downloaded).toHaveBeenCalledTimes(1);
    expect(deps.confirm).not.toHaveBeenCalled();
    const resolved = (deps.resolve as ReturnType<typeof vi.fn>).mock.calls.map((c) => (c[0] as SearchSong).name);
    expect(resolved).toEqual(['一', '三']);
    expect(log.filter((l) => l.startsWith('info:'))).toEqual([
      'info:已开始逐一解析添加 2 首歌曲到下载队列...',
      'info:已跳过 2 首已下载的歌曲',
    ]);
  });

  it('a batch made only of downloaded songs starts nothing', async () => {
    const { deps, log, orders } = downloadDeps({ downloaded: have('一', '二') }, { skipDownloaded: true });
    await downloadBatch([song('一'), song('二')], '320k', deps);
    expect(orders).toEqual([]);
    expect(log).toEqual(['info:已跳过 2 首已下载的歌曲']);
  });
});

describe('cancelTaskFlow', () => {
  it.each([
    [{ success: true }, 'info:任务已取消'],
    [{ success: false }, 'warning:任务已结束或正在收尾，无法取消'],
    [{ success: 'true' }, 'warning:任务已结束或正在收尾，无法取消'],
    [{}, 'warning:任务已结束或正在收尾，无法取消'],
  ])('answer %j -> %s and one poll', async (reply, text) => {
    const { log, notify } = recorder();
    const poll = vi.fn();
    await cancelTaskFlow('t1', { cancel: async () => reply, poll, notify });
    expect(log).toEqual([text]);
    expect(poll).toHaveBeenCalledTimes(1);
  });

  it('stays silent when the service cannot be reached', async () => {
    const { log, notify } = recorder();
    const poll = vi.fn();
    await cancelTaskFlow('t1', { cancel: async () => Promise.reject(new TypeError('Failed to fetch')), poll, notify });
    expect(log).toEqual([]);
    expect(poll).not.toHaveBeenCalled();
  });
});

describe('retryTaskFlow', () => {
  it.each([
    [{ success: true }, 'info:任务已重新加入下载队列'],
    [{ success: false }, 'warning:任务正在进行或已完成，无需重试'],
    [{}, 'warning:任务正在进行或已完成，无需重试'],
  ])('answer %j -> %s and one poll', async (reply, text) => {
    const { log, notify } = recorder();
    const poll = vi.fn();
    const retry = vi.fn(async () => reply);
    await retryTaskFlow('t1', { retry, poll, notify });
    expect(retry).toHaveBeenCalledWith('t1');
    expect(log).toEqual([text]);
    expect(poll).toHaveBeenCalledTimes(1);
  });

  it("shows the service's own refusal", async () => {
    const { log, notify } = recorder();
    const poll = vi.fn();
    const retry = async () => Promise.reject(new ApiError(503, '下载队列已满，请稍后再试'));
    await retryTaskFlow('t1', { retry, poll, notify });
    expect(log).toEqual(['warning:下载队列已满，请稍后再试']);
    expect(poll).toHaveBeenCalledTimes(1);
  });

  it('stays silent when the service cannot be reached', async () => {
    const { log, notify } = recorder();
    const poll = vi.fn();
    await retryTaskFlow('t1', { retry: async () => Promise.reject(new TypeError('Failed to fetch')), poll, notify });
    expect(log).toEqual([]);
    expect(poll).not.toHaveBeenCalled();
  });
});

describe('previewFlow', () => {
  it('plays the 128k preview link', async () => {
    const { log, notify } = recorder();
    const play = vi.fn();
    const resolve = vi.fn(async () => resolved('128k', 'm4a'));
    await previewFlow(song('晴天'), { resolve, play, notify, toastKey: () => 'p' });
    expect(resolve).toHaveBeenCalledWith(expect.anything(), '128k', { preview: true });
    expect(play).toHaveBeenCalledWith(expect.objectContaining({ name: '晴天' }), 'http://cdn/a');
    expect(log).toEqual(['loading(p):正在获取《晴天》试听音轨...', 'close(p)']);
  });

  it('reports a failed preview', async () => {
    const { log, notify } = recorder();
    const play = vi.fn();
    await previewFlow(song('晴天'), {
      resolve: async () => Promise.reject(new Error('无可用音源')),
      play,
      notify,
      toastKey: () => 'p',
    });
    expect(play).not.toHaveBeenCalled();
    expect(log.slice(1)).toEqual(['close(p)', 'error:试听加载失败: 无可用音源']);
  });
});

describe('selectDirFlow', () => {
  it.each([
    [async () => '/home/u/音乐', ['success:已更改下载路径为: /home/u/音乐'], ['/home/u/音乐']],
    [async () => '', [], []],
    [async () => Promise.reject(new SyntaxError('Unexpected token')), ['error:选择路径失败: Unexpected token'], []],
  ])('%#', async (select, texts, applied) => {
    const { log, notify } = recorder();
    const apply = vi.fn();
    await selectDirFlow({ select, apply, notify });
    expect(log).toEqual(texts);
    expect(apply.mock.calls.map((c) => c[0])).toEqual(applied);
  });
});

describe('loadSourceScript', () => {
  const meta = (status: SourceMeta['status']): SourceMeta => ({
    name: 'n',
    version: '1',
    author: 'a',
    description: '',
    supportedSources: ['kw'],
    supportedQualities: [],
    status,
  });

  function host(result: boolean) {
    return {
      meta: meta('loading'),
      initFromScript: vi.fn(function (this: { meta: SourceMeta }) {
        this.meta = meta(result ? 'active' : 'error');
        return result;
      }),
      clearSource: vi.fn(function (this: { meta: SourceMeta }) {
        this.meta = meta('error');
      }),
    };
  }

  it.each([
    ['custom', true],
    ['builtin', false],
    ['', false],
  ])('kind %j runs the script with selected=%s', async (kind, selected) => {
    const h = host(true);
    const out = await loadSourceScript(async () => ({ text: 'code', kind }), h);
    expect(h.initFromScript).toHaveBeenCalledWith('code', selected);
    expect(out.ok).toBe(true);
    expect(out.meta.status).toBe('active');
  });

  it('clears the host when the script cannot be fetched', async () => {
    const h = host(true);
    const out = await loadSourceScript(async () => Promise.reject(new Error('音源脚本文件未找到')), h);
    expect(h.clearSource).toHaveBeenCalled();
    expect(out).toMatchObject({ ok: false, meta: { status: 'error' } });
  });

  it('returns a copy the host cannot change afterwards', async () => {
    const h = host(true);
    const out = await loadSourceScript(async () => ({ text: 'code', kind: 'custom' }), h);
    h.meta.supportedSources.push('tx');
    expect(out.meta.supportedSources).toEqual(['kw']);
  });
});

describe('createConcurrencyControl', () => {
  it('shows what the engine answers and falls back to its last report on failure', async () => {
    const { log, notify } = recorder();
    const applied: number[] = [];
    let fail = false;
    const ctl = createConcurrencyControl({
      push: async (n) => (fail ? Promise.reject(new Error('500')) : Math.min(n, 4)),
      apply: (n) => applied.push(n),
      notify,
    });
    await ctl.change(5);
    fail = true;
    await ctl.change(2);
    expect(applied).toEqual([4, 4]);
    expect(log).toEqual(['error:设置并发数失败: 500']);
  });

  it('sends moves in order, collapsing those made meanwhile into the latest', async () => {
    const { notify } = recorder();
    const applied: number[] = [];
    const sent: number[] = [];
    const waits: Array<() => void> = [];
    const ctl = createConcurrencyControl({
      push: (n) => {
        sent.push(n);
        return new Promise((r) => waits.push(() => r(n)));
      },
      apply: (n) => applied.push(n),
      notify,
    });
    const done = ctl.change(2);
    void ctl.change(4);
    void ctl.change(5);
    expect(sent).toEqual([2]);
    waits[0]();
    await vi.waitFor(() => expect(sent).toEqual([2, 5]));
    waits[1]();
    await done;
    expect(applied).toEqual([5]);
  });
});

describe('sameMeta', () => {
  const base: SourceMeta = {
    name: 'n',
    version: '1',
    author: 'a',
    description: '',
    supportedSources: [],
    supportedQualities: [],
    status: 'active',
  };
  it('notices platforms declared after the load', () => {
    expect(sameMeta(base, { ...base })).toBe(true);
    expect(sameMeta(base, { ...base, supportedSources: ['kw'] })).toBe(false);
    expect(sameMeta(base, { ...base, status: 'error', error: 'x' })).toBe(false);
  });
});

describe('what the user reads when the service fails', () => {
  const invalid = new ApiError(200, '服务返回的数据无效');
  const unreachable = new ApiError(0, UNREACHABLE_TEXT);

  it.each([
    // The service refuses an invalid order with 400: one fixed wording.
    [new ApiError(400, '缺少音频直链 url'), '提交下载任务失败'],
    [new ApiError(503, '下载队列已满，请稍后再试'), '下载队列已满，请稍后再试'],
    [new ApiError(403, '仅允许本机同源请求'), '仅允许本机同源请求'],
    [unreachable, UNREACHABLE_TEXT],
  ])('a download refused with %o', async (err, text) => {
    const { deps, log } = downloadDeps({ submit: async () => Promise.reject(err) });
    expect(await downloadSong(song('晴天'), '320k', deps)).toBe(false);
    expect(log.slice(-1)).toEqual([`error:解析下载失败: ${text}`]);
  });

  it.each([
    ['cancel', new ApiError(400, '缺少任务 id'), ['warning:任务已结束或正在收尾，无法取消']],
    ['cancel', invalid, ['warning:任务已结束或正在收尾，无法取消']],
    ['cancel', unreachable, []],
    ['retry', new ApiError(400, '缺少任务 id'), ['warning:缺少任务 id']],
    ['retry', invalid, ['warning:任务正在进行或已完成，无需重试']],
    ['retry', unreachable, []],
  ])('%s failing with %o', async (action, err, texts) => {
    const { log, notify } = recorder();
    const poll = vi.fn();
    const fail = async () => Promise.reject(err);
    if (action === 'cancel') await cancelTaskFlow('t1', { cancel: fail, poll, notify });
    else await retryTaskFlow('t1', { retry: fail, poll, notify });
    expect(log).toEqual(texts);
    expect(poll).toHaveBeenCalledTimes(texts.length);
  });

  it('a folder dialog the service refuses shows its reason', async () => {
    const { log, notify } = recorder();
    const select = async () => Promise.reject(new ApiError(403, '仅允许本机同源请求'));
    await selectDirFlow({ select, apply: vi.fn(), notify });
    expect(log).toEqual(['error:选择路径失败: 仅允许本机同源请求']);
  });
});
