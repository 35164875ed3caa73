import { describe, expect, it, vi } from 'vitest';
import type { KeyboardEvent } from 'react';
import { actionLabel, pressable, selectLabel } from './a11y';

const key = (k: string) => ({ key: k, preventDefault: vi.fn() }) as unknown as KeyboardEvent<HTMLElement> & { preventDefault: ReturnType<typeof vi.fn> };

describe('pressable', () => {
  it.each([
    ['Enter', true],
    [' ', true],
    ['Spacebar', true],
    ['a', false],
    ['Tab', false],
    ['Escape', false],
  ])('key %j presses: %s', (k, pressed) => {
    const onPress = vi.fn();
    const e = key(k);
    pressable(onPress).onKeyDown(e);
    expect(onPress).toHaveBeenCalledTimes(pressed ? 1 : 0);
    // Space would scroll the view as well.
    expect(e.preventDefault).toHaveBeenCalledTimes(pressed ? 1 : 0);
  });

  it('is a focusable, named button that a click presses too', () => {
    const onPress = vi.fn();
    const props = pressable(onPress, '下载 晴天');
    expect(props).toMatchObject({ role: 'button', tabIndex: 0, 'aria-label': '下载 晴天' });
    props.onClick({} as never);
    expect(onPress).toHaveBeenCalledTimes(1);
  });
});

describe('labels', () => {
  it.each([
    [{ name: '晴天', singer: '周杰伦' }, '选择 晴天 — 周杰伦', '下载 晴天'],
    [{ name: '晴天', singer: '' }, '选择 晴天', '下载 晴天'],
    [{ name: '', singer: '周杰伦' }, '选择 未知曲目 — 周杰伦', '下载 未知曲目'],
  ])('%j', (song, select, action) => {
    expect(selectLabel(song)).toBe(select);
    expect(actionLabel('下载', song)).toBe(action);
  });
});
