// End of the position slider: the media's length once known, the song's listed length before
// that, 100 when neither is known.
export function sliderMax(mediaDuration: number, songDuration: number | undefined): number {
  if (Number.isFinite(mediaDuration) && mediaDuration > 0) return mediaDuration;
  if (typeof songDuration === 'number' && Number.isFinite(songDuration) && songDuration > 0) return songDuration;
  return 100;
}
