// End of the position slider: the media's length once known, the song's listed length before
// that, 100 when neither is known.
export function sliderMax(mediaDuration: number, songDuration: number | undefined): number {
  if (Number.isFinite(mediaDuration) && mediaDuration > 0) return mediaDuration;
  if (typeof songDuration === 'number' && Number.isFinite(songDuration) && songDuration > 0) return songDuration;
  return 100;
}

// The player bar's element id, the skip link's target.
export const PLAYER_ID = 'player';

// Where the skip link lands: the player's first working button, or the bar itself while idle.
export function focusPlayer(doc: Document = document): void {
  const bar = doc.getElementById(PLAYER_ID);
  const button = bar?.querySelector<HTMLElement>('button:not(:disabled)');
  (button ?? bar)?.focus();
}
