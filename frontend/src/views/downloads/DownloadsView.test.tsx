import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { ActiveCard, AnyCard, CompletedCard } from './DownloadsView';
import { toTaskItem } from './taskItems';

const task = (fields: Record<string, unknown>) =>
  toTaskItem({ id: 't1', title: '晴天', singer: '周杰伦', quality: 'flac', savePath: '/m/晴天.flac', ...fields });

const noop = () => {};

// The names given to the card's controls, leaving out what is hidden from screen readers.
function labels(html: string): string[] {
  return [...html.matchAll(/<[a-z]+ [^>]*aria-label="([^"]*)"[^>]*>/g)]
    .filter((m) => !m[0].includes('aria-hidden="true"'))
    .map((m) => m[1]);
}

describe('download cards name their song', () => {
  it.each([
    ['active', <ActiveCard task={task({ status: 'downloading', progress: 40 })} onCancel={noop} />, ['下载进度 晴天', '取消任务 晴天']],
    ['completed', <CompletedCard task={task({ status: 'completed' })} onOpen={noop} />, ['定位文件 晴天']],
    ['failed', <AnyCard task={task({ status: 'error', errorCode: 'network' })} onOpen={noop} onRetry={noop} />, ['重试 晴天', '查看文件 晴天']],
    ['untitled', <ActiveCard task={task({ status: 'downloading', title: '' })} onCancel={noop} />, ['下载进度 未知曲目', '取消任务 未知曲目']],
  ])('%s', (_, card, names) => {
    const html = renderToStaticMarkup(card);
    expect(labels(html)).toEqual(names);
    expect(html).not.toMatch(/<[a-z]+ (?![^>]*aria-hidden="true")[^>]*role="img"/);
  });
});
