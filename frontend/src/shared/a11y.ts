import type { KeyboardEvent, MouseEvent } from 'react';

// What a screen reader calls a song in a row: its name, and who sings it where there is room.
export function songName(song: { name?: string }): string {
  return song.name || '未知曲目';
}

// "下载 晴天": a row's repeated buttons would all read alike without the song's name.
export function actionLabel(action: string, song: { name?: string }): string {
  return `${action} ${songName(song)}`;
}

// "选择 晴天 — 周杰伦" for a row's check-box.
export function selectLabel(song: { name?: string; singer?: string }): string {
  return song.singer ? `选择 ${songName(song)} — ${song.singer}` : `选择 ${songName(song)}`;
}

// Keys that press a button: Enter, and Space (whose page scroll is held back).
export function isPressKey(e: Pick<KeyboardEvent, 'key'>): boolean {
  return e.key === 'Enter' || e.key === ' ' || e.key === 'Spacebar';
}

type PressEvent = MouseEvent<HTMLElement> | KeyboardEvent<HTMLElement>;

// The props that make a plain element act as a button for the pointer and the keyboard alike.
export function pressable(onPress: (e: PressEvent) => void, label?: string) {
  return {
    role: 'button' as const,
    tabIndex: 0,
    'aria-label': label,
    onClick: (e: MouseEvent<HTMLElement>) => onPress(e),
    onKeyDown: (e: KeyboardEvent<HTMLElement>) => {
      if (!isPressKey(e)) return;
      e.preventDefault();
      onPress(e);
    },
  };
}

// Keys that open a menu from its button: those that press it, and ArrowDown.
export function opensMenu(e: Pick<KeyboardEvent, 'key'>): boolean {
  return isPressKey(e) || e.key === 'ArrowDown';
}

// The player's play/pause key, shown to the user as written here.
export const PLAY_SHORTCUT = 'Alt+P';

type KeyLike = Pick<globalThis.KeyboardEvent, 'key' | 'code' | 'altKey' | 'ctrlKey' | 'metaKey' | 'shiftKey'> & {
  target: EventTarget | null;
};

// Whether a key press is typing into a field, where no shortcut may act.
function typing(target: EventTarget | null): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean } | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.isContentEditable === true || el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
}

// Alt+P anywhere but in a text field. The physical key counts, so layouts where Alt+P types a
// letter of their own work alike.
export function isPlayShortcut(e: KeyLike): boolean {
  return e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey && e.code === 'KeyP' && !typing(e.target);
}
