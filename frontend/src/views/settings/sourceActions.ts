import type { Quality, ResolvedAudio, SearchSong } from '../../types';
import type { ResolveOptions, SourceMeta } from '../../script-host';
import type { Notifier } from '../../shared/notifier';
import { errorText } from '../../components/format';

export const NAME_EXAMPLE_SINGER = '魏如萱';

export const FILE_NAME_CHOICES: ReadonlyArray<{ value: string; label: string }> = [
  { value: '{singer} - {name}', label: `歌手 - 歌曲名 (例: ${NAME_EXAMPLE_SINGER} - 我们的纪念.flac)` },
  { value: '{name} - {singer}', label: `歌曲名 - 歌手 (例: 我们的纪念 - ${NAME_EXAMPLE_SINGER}.flac)` },
  { value: '{name}', label: '仅歌曲名 (例: 我们的纪念.flac)' },
];

export const QUALITY_CHOICES: ReadonlyArray<{ value: Quality; label: string }> = [
  { value: 'flac', label: 'FLAC 无损 (优先)' },
  { value: '320k', label: '320Kbps 高品' },
  { value: '128k', label: '128Kbps 标准' },
];

// The song every connectivity test asks for.
export const TEST_SONG: SearchSong = {
  id: 'test_1',
  source: 'kw',
  name: '我们的纪念',
  singer: NAME_EXAMPLE_SINGER,
  album: '放羊的星星',
  duration: 280,
  cover: '',
  songmid: '231616',
  types: ['128k', '320k', 'flac'],
};

export function sourceStatusTag(meta: Pick<SourceMeta, 'status'>): { text: string; color: 'success' | 'error' } {
  return meta.status === 'active' ? { text: '🟢 运行中', color: 'success' } : { text: '🔴 异常', color: 'error' };
}

export function platformsText(sources: readonly string[] | undefined): string {
  return (sources ?? []).map((s) => String(s).toUpperCase()).join(' / ');
}

export interface HostLike {
  meta: SourceMeta;
  initFromScript(text: string, selected?: boolean): boolean;
  isReady(): boolean;
  resolveAudioUrl(song: SearchSong, quality: Quality, options: ResolveOptions): Promise<ResolvedAudio>;
}

export interface SourceActionDeps {
  host: HostLike;
  store(text: string): Promise<void>;
  remove(): Promise<void>;
  reload(): Promise<boolean>;
  notify: Notifier;
  // The service refused (its text is then the failure's message), as against no answer.
  isRefusal(err: unknown): boolean;
}

export async function connectivityTest(deps: Pick<SourceActionDeps, 'host' | 'notify'>): Promise<void> {
  try {
    const r = await deps.host.resolveAudioUrl(TEST_SONG, '320k', {
      selectedOnly: deps.host.isReady(),
      preview: true,
    });
    deps.notify.success(`解析测试成功！通道: [${r.resolver}]，响应正常！`);
  } catch (err) {
    deps.notify.error(`解析测试失败: ${errorText(err)}`);
  }
}

// Tries the chosen script in the host, stores it, and reloads what the service stored. Any
// path that fails after the host ran the new text reloads the stored script, so the page never
// keeps a script the service does not have.
export async function replaceScript(readText: () => Promise<string>, deps: SourceActionDeps): Promise<void> {
  let hostTouched = false;
  try {
    const text = await readText();
    if (!text.trim()) {
      deps.notify.error('音源脚本内容为空');
      return;
    }
    hostTouched = true;
    if (!deps.host.initFromScript(text, true)) {
      const reason = deps.host.meta.error || '未注册 request 处理器';
      deps.notify.error(`脚本无效：${reason}`);
      await deps.reload();
      return;
    }
    try {
      await deps.store(text);
    } catch (err) {
      if (!deps.isRefusal(err)) throw err;
      await deps.reload();
      deps.notify.error(`保存音源脚本失败：${errorText(err)}`);
      return;
    }
    if (await deps.reload()) {
      const meta = deps.host.meta;
      deps.notify.success(`音源「${meta.name} v${meta.version}」已保存并生效！`);
    } else {
      deps.notify.error('脚本已保存，但重新加载失败，请重新上传或恢复内置音源');
    }
  } catch (err) {
    deps.notify.error(`更换音源失败：${errorText(err)}`);
    if (hostTouched) await deps.reload().catch(() => false);
  }
}

export async function restoreBuiltin(deps: SourceActionDeps): Promise<void> {
  try {
    await deps.remove();
    if (await deps.reload()) deps.notify.success('已恢复内置Orvath音源');
    else deps.notify.warning('已删除自定义音源，但内置音源初始化失败');
  } catch (err) {
    deps.notify.error(`恢复内置音源失败：${errorText(err)}`);
  }
}
