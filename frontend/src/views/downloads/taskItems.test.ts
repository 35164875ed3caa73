import { describe, expect, it } from 'vitest';
import { formatSize } from '../../components/format';
import {
  audioBadge,
  failureAdvice,
  isActive,
  isCompleted,
  mapTaskList,
  taskListMapper,
  statusColor,
  toTaskItem,
  totalSizeText,
} from './taskItems';

const task = (id: string, status: string) => toTaskItem({ id, status });

describe('toTaskItem', () => {
  it.each([
    [{ status: 'error', errorMsg: '磁盘已满' }, '磁盘已满'],
    [{ status: 'error', errorMsg: '' }, undefined],
    [{ status: 'error', errorMsg: 42 }, '42'],
    [{ status: 'error' }, undefined],
    [{ status: 'downloading', errorMsg: '重连中' }, undefined],
  ])('keeps the reason of a failed task only: %j', (raw, msg) => {
    expect(toTaskItem({ id: 't', ...raw }).errorMsg).toBe(msg);
  });

  it('maps the service record into the song shape the cards use', () => {
    const item = toTaskItem({
      id: 'task_1_ab12',
      title: '晴天',
      singer: '周杰伦',
      album: '叶惠美',
      quality: 'flac',
      format: 'flac',
      coverUrl: 'http://c/x.jpg',
      savePath: '/m/周杰伦 - 晴天.flac',
      status: 'downloading',
      progress: 42.7,
      downloadedBytes: 10,
      totalBytes: 0,
      speed: '1.2 MB/s',
      errorMsg: 'hidden',
    });
    expect(item).toEqual({
      id: 'task_1_ab12',
      song: {
        id: 'task_1_ab12',
        source: 'kw',
        name: '晴天',
        singer: '周杰伦',
        album: '叶惠美',
        duration: 0,
        cover: 'http://c/x.jpg',
        songmid: '',
        types: ['128k', '320k', 'flac'],
      },
      quality: 'flac',
      requestedQuality: '',
      status: 'downloading',
      progress: 42.7,
      downloadedBytes: 10,
      totalBytes: 0,
      speed: '1.2 MB/s',
      savePath: '/m/周杰伦 - 晴天.flac',
    });
  });

  it('turns garbage entries into empty records instead of failing', () => {
    for (const raw of [null, 3, 'x', { title: { a: 1 }, progress: 'NaN' }]) {
      const item = toTaskItem(raw);
      expect(item.song.name).toBe('');
      expect(item.progress).toBe(0);
    }
  });
});

describe('task tabs', () => {
  const tasks = ['pending', 'downloading', 'tagging', 'completed', 'error', 'paused'].map((s) =>
    task(s, s),
  );

  it('puts paused and error tasks only under all tasks', () => {
    expect(tasks.filter(isActive).map((t) => t.status)).toEqual(['pending', 'downloading', 'tagging']);
    expect(tasks.filter(isCompleted).map((t) => t.status)).toEqual(['completed']);
  });

  it('keeps the service order and drops cleared ids', () => {
    const list = mapTaskList(
      [
        { id: 'b', status: 'completed' },
        { id: 'a', status: 'pending' },
        { id: 'c', status: 'completed' },
      ],
      new Set(['c']),
    );
    expect(list.map((t) => t.id)).toEqual(['b', 'a']);
  });

  it('keeps the objects of unchanged tasks from one poll to the next', () => {
    const map = taskListMapper();
    const a = { id: 'a', status: 'downloading', progress: 10 };
    const b = { id: 'b', status: 'completed' };
    const first = map([a, b]);
    expect(map([{ ...a }, { ...b }])).toBe(first);
    const moved = map([{ ...a, progress: 20 }, { ...b }]);
    expect(moved).not.toBe(first);
    expect(moved[0]).not.toBe(first[0]);
    expect(moved[0].progress).toBe(20);
    expect(moved[1]).toBe(first[1]);
    // A task cleared by the user drops out even when the answer is the same.
    expect(map([{ ...a, progress: 20 }, b], new Set(['b'])).map((t) => t.id)).toEqual(['a']);
  });

  it.each([
    ['completed', 'success'],
    ['error', 'error'],
    ['paused', 'processing'],
    ['tagging', 'processing'],
  ])('status %s is shown in %s colour', (s, c) => expect(statusColor(s)).toBe(c));
});

describe('totalSizeText', () => {
  it('reads 未知 for a total of zero or less', () => {
    expect(totalSizeText(0, formatSize)).toBe('未知');
    expect(totalSizeText(-1, formatSize)).toBe('未知');
    expect(totalSizeText(1536, formatSize)).toBe('1.50 KB');
  });
});

describe('audioBadge', () => {
  it.each([
    [undefined, null],
    [{ state: 'pending' }, '校验音质中…'],
    [{ state: 'done', verdict: 'genuine', detail: 'd' }, '音质可信'],
    [{ state: 'done', verdict: 'transcoded', cutoffHz: 16800, suggestedKbps: 128 }, '疑似转码 (16.8 kHz 截止，约 128k)'],
    [{ state: 'done', verdict: 'uncertain', cutoffHz: 20125 }, '无法判断 (20.1 kHz 截止)'],
    [{ state: 'done', verdict: 'uncertain', cutoffHz: 0 }, '无法判断'],
    [{ state: 'failed', verdict: 'failed' }, '校验失败'],
    [{ state: 'odd' }, null],
  ])('%j -> %j', (check, text) => {
    const item = toTaskItem({ id: 'a', audioCheck: check });
    expect(audioBadge(item.audioCheck)?.text ?? null).toBe(text);
  });
});

describe('failed tasks', () => {
  it.each([
    // A retry resolves a fresh link, which is what these lacked.
    ['network', 'prominent', ''],
    ['linkExpired', 'prominent', ''],
    ['linkRefused', 'prominent', ''],
    ['noLink', 'offered', ''],
    ['notAudio', 'offered', ''],
    ['tooLarge', 'offered', ''],
    ['cancelled', 'offered', ''],
    ['other', 'offered', ''],
    ['diskFull', 'offered', '磁盘空间不足：请清理磁盘后重试，或在设置中换一个下载目录后重新下载'],
    ['fileInUse', 'offered', '文件被占用：请关闭正在使用该文件的程序后重试'],
    ['noPermission', 'offered', '没有写入权限：请检查下载目录的权限，或在设置中换一个下载目录'],
    // The retried order keeps its folder and file name.
    ['nameNotAllowed', 'none', '文件名或目录不被允许：请在设置中修改命名规则或下载目录后重新下载'],
    // Older services send no code, newer ones may send codes this page does not know.
    [undefined, 'offered', ''],
    ['diskfull', 'offered', ''],
    [7, 'offered', ''],
  ])('code %j: retry %s, hint %j', (errorCode, retry, hint) => {
    const item = toTaskItem({ id: 'a', status: 'error', errorCode });
    expect(failureAdvice(item.errorCode)).toEqual({ retry, hint });
  });

  it('reads a code only on a failed task and a warning only as text', () => {
    expect(toTaskItem({ status: 'error', errorCode: 'linkGone' }).errorCode).toBe('other');
    expect(toTaskItem({ status: 'paused', errorCode: 'network' }).errorCode).toBeUndefined();
    expect(toTaskItem({ status: 'completed', warning: '标签未能写入' }).warning).toBe('标签未能写入');
    expect(toTaskItem({ status: 'completed', warning: 3 }).warning).toBeUndefined();
  });
});
