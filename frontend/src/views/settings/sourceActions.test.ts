import { describe, expect, it, vi } from 'vitest';
import type { SourceMeta } from '../../script-host';
import type { Notifier } from '../../shared/notifier';
import { ApiError, UNREACHABLE_TEXT, isRefusal } from '../../api';
import {
  connectivityTest,
  platformsText,
  replaceScript,
  restoreBuiltin,
  sourceStatusTag,
  TEST_SONG,
  type HostLike,
  type SourceActionDeps,
} from './sourceActions';

class FakeApiError extends Error {}

function meta(name: string, status: SourceMeta['status'], error?: string): SourceMeta {
  return { name, version: '2.1', author: 'a', description: '', supportedSources: [], supportedQualities: [], status, error };
}

function setup(opts: { valid?: boolean; hostError?: string; store?: () => Promise<void>; reloadOk?: boolean; remove?: () => Promise<void> } = {}) {
  const log: string[] = [];
  const notify: Notifier = {
    success: (t) => log.push(`success:${t}`),
    info: (t) => log.push(`info:${t}`),
    warning: (t) => log.push(`warning:${t}`),
    error: (t) => log.push(`error:${t}`),
    loading: () => {},
    close: () => {},
  };
  const host: HostLike = {
    meta: meta('旧音源', 'active'),
    initFromScript: vi.fn((_t: string) => {
      host.meta = opts.valid === false ? meta('坏', 'error', opts.hostError) : meta('新音源', 'active');
      return opts.valid !== false;
    }),
    isReady: () => true,
    resolveAudioUrl: vi.fn(async () => ({ url: 'u', actualQuality: '320k' as const, format: 'mp3', resolver: '自定义音源' })),
  };
  const deps: SourceActionDeps = {
    host,
    store: vi.fn(opts.store ?? (async () => {})),
    remove: vi.fn(opts.remove ?? (async () => {})),
    reload: vi.fn(async () => {
      host.meta = opts.reloadOk === false ? meta('x', 'error') : meta('新音源', 'active');
      return opts.reloadOk !== false;
    }),
    notify,
    isRefusal: (e) => e instanceof FakeApiError,
  };
  return { log, deps, host };
}

describe('replaceScript', () => {
  it('sends nothing for an empty file', async () => {
    const { log, deps, host } = setup();
    await replaceScript(async () => '  \n', deps);
    expect(log).toEqual(['error:音源脚本内容为空']);
    expect(host.initFromScript).not.toHaveBeenCalled();
    expect(deps.store).not.toHaveBeenCalled();
    expect(deps.reload).not.toHaveBeenCalled();
  });

  it.each([
    ['未调用 lx.on 注册 request', '脚本无效：未调用 lx.on 注册 request'],
    [undefined, '脚本无效：未注册 request 处理器'],
  ])('an invalid script (%s) is reported and the stored one reloaded', async (hostError, text) => {
    const { log, deps } = setup({ valid: false, hostError });
    await replaceScript(async () => 'code', deps);
    expect(log).toEqual([`error:${text}`]);
    expect(deps.store).not.toHaveBeenCalled();
    expect(deps.reload).toHaveBeenCalledTimes(1);
  });

  it('a refused store reloads the stored script and shows the service text', async () => {
    const { log, deps } = setup({ store: async () => Promise.reject(new FakeApiError('写入脚本失败')) });
    await replaceScript(async () => 'code', deps);
    expect(deps.reload).toHaveBeenCalledTimes(1);
    expect(log).toEqual(['error:保存音源脚本失败：写入脚本失败']);
  });

  it('reports the script as loaded after the store', async () => {
    const { log, deps, host } = setup();
    await replaceScript(async () => 'code', deps);
    expect(host.initFromScript).toHaveBeenCalledWith('code', true);
    expect(deps.store).toHaveBeenCalledWith('code');
    expect(log).toEqual(['success:音源「新音源 v2.1」已保存并生效！']);
  });

  it('says so when the stored script does not load again', async () => {
    const { log, deps } = setup({ reloadOk: false });
    await replaceScript(async () => 'code', deps);
    expect(log).toEqual(['error:脚本已保存，但重新加载失败，请重新上传或恢复内置音源']);
  });

  it('an unexpected failure is reported and the stored script reloaded', async () => {
    const { log, deps } = setup({ store: async () => Promise.reject(new TypeError('Failed to fetch')) });
    await replaceScript(async () => 'code', deps);
    expect(log).toEqual(['error:更换音源失败：Failed to fetch']);
    expect(deps.reload).toHaveBeenCalledTimes(1);
  });
});

describe('restoreBuiltin', () => {
  it.each([
    [{}, ['success:已恢复内置Orvath音源']],
    [{ reloadOk: false }, ['warning:已删除自定义音源，但内置音源初始化失败']],
    [{ remove: async () => Promise.reject(new FakeApiError('500')) }, ['error:恢复内置音源失败：500']],
  ])('%#', async (opts, texts) => {
    const { log, deps } = setup(opts);
    await restoreBuiltin(deps);
    expect(log).toEqual(texts);
  });
});

describe('script changes against the service module', () => {
  it.each([
    [new ApiError(413, '音源脚本过大：最多 8 MiB，未保存'), 'error:保存音源脚本失败：音源脚本过大：最多 8 MiB，未保存'],
    [new ApiError(0, UNREACHABLE_TEXT), `error:更换音源失败：${UNREACHABLE_TEXT}`],
  ])('storing fails with %o', async (err, text) => {
    const { log, deps } = setup({ store: async () => Promise.reject(err) });
    deps.isRefusal = isRefusal;
    await replaceScript(async () => 'lx.on("request", () => null)', deps);
    expect(log).toEqual([text]);
    expect(deps.reload).toHaveBeenCalled();
  });

  it.each([
    [new ApiError(500, '删除自定义音源失败: 权限不足'), 'error:恢复内置音源失败：删除自定义音源失败: 权限不足'],
    [new ApiError(0, UNREACHABLE_TEXT), `error:恢复内置音源失败：${UNREACHABLE_TEXT}`],
  ])('restoring fails with %o', async (err, text) => {
    const { log, deps } = setup({ remove: async () => Promise.reject(err) });
    await restoreBuiltin(deps);
    expect(log).toEqual([text]);
  });
});

describe('connectivityTest', () => {
  it('asks for the test song at 320k for listening, script only when one is ready', async () => {
    const { log, deps, host } = setup();
    await connectivityTest(deps);
    expect(host.resolveAudioUrl).toHaveBeenCalledWith(TEST_SONG, '320k', { selectedOnly: true, preview: true });
    expect(log).toEqual(['success:解析测试成功！通道: [自定义音源]，响应正常！']);
    host.isReady = () => false;
    host.resolveAudioUrl = vi.fn(async () => Promise.reject(new Error('未找到通过验证的音频直链')));
    await connectivityTest(deps);
    expect(host.resolveAudioUrl).toHaveBeenCalledWith(TEST_SONG, '320k', { selectedOnly: false, preview: true });
    expect(log[1]).toBe('error:解析测试失败: 未找到通过验证的音频直链');
  });
});

describe('source card texts', () => {
  it('marks only an active script as running', () => {
    expect(sourceStatusTag({ status: 'active' })).toEqual({ text: '🟢 运行中', color: 'success' });
    expect(sourceStatusTag({ status: 'loading' }).text).toBe('🔴 异常');
  });

  it('writes platforms in upper case joined by slashes', () => {
    expect(platformsText(['kw', 'kg', 'tx'])).toBe('KW / KG / TX');
    expect(platformsText([])).toBe('');
  });
});
