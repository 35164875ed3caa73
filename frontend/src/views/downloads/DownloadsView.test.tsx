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

describe('download cards say what is going on', () => {
  const text = (html: string) => html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ');

  it.each([
    // status, fields, shown, not shown, with a bar
    ['pending', {}, ['排队中'], ['KB/s', '0%'], false],
    ['downloading', { progress: 40, speed: '1.2 MB/s' }, ['1.2 MB/s', '40%'], ['排队中'], true],
    ['downloading', { progress: 0 }, ['0 KB/s'], ['排队中'], true],
    ['tagging', { progress: 100 }, ['嵌入封面标签'], ['排队中'], true],
  ])('an active %s task %#', (status, fields, shown, hidden, bar) => {
    const html = renderToStaticMarkup(<ActiveCard task={task({ status, ...fields })} onCancel={noop} />);
    for (const t of shown) expect(text(html)).toContain(t);
    for (const t of hidden) expect(text(html)).not.toContain(t);
    expect(html.includes('role="progressbar"')).toBe(bar);
  });

  it.each([
    // The all-tasks tab shows the status as the service sends it.
    [{ status: 'error', errorCode: 'diskFull', errorMsg: '磁盘已满' }, 'error', ['失败原因：磁盘已满', '磁盘空间不足']],
    [{ status: 'error', errorMsg: 'HTTP 403' }, 'error', ['失败原因：HTTP 403']],
    [{ status: 'error' }, 'error', []],
    [{ status: 'pending' }, 'pending', []],
    [{ status: 'paused' }, 'paused', []],
    [{ status: 'odd' }, 'odd', []],
  ])('the all-tasks card of %j', (fields, tag, lines) => {
    const html = renderToStaticMarkup(<AnyCard task={task(fields)} onOpen={noop} onRetry={noop} />);
    expect(/<span[^>]*class="ant-tag[^"]*"[^>]*>([^<]*)<\/span>/.exec(html)?.[1]).toBe(tag);
    const shown = [...html.matchAll(/data-testid="task-(?:error|hint)"[^>]*>(.*?)<\/div>/g)].map((m) => m[1]);
    expect(shown.map((s) => s.replace(/<!-- -->/g, ''))).toEqual(
      lines.map((l) => expect.stringContaining(l) as unknown as string),
    );
  });
});
