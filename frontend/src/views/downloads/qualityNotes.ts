import type { AudioCheck } from '../../types';

const NAMES: Record<string, string> = { flac: 'FLAC', '320k': '320K', '128k': '128K' };
// What a quality promises in kbit/s; lossless is above every lossy rate.
const KBPS: Record<string, number> = { '128k': 128, '320k': 320, flac: Infinity };

const qualityName = (q: string) => NAMES[q] ?? q.toUpperCase();

// "FLAC 不可用，已改用 320K" when the resolution fell back from what the user asked for.
export function fallbackNote(requested: string, quality: string): string {
  if (!requested || !quality || requested === quality) return '';
  return `${qualityName(requested)} 不可用，已改用 ${qualityName(quality)}`;
}

// What the audio check found the file worth in kbit/s, 0 when it cannot tell: a transcode's
// source rate, an MP3's own rate, lossless for a genuine FLAC.
function receivedKbps(check: AudioCheck | undefined): number {
  if (!check || check.state !== 'done' || !check.verdict || check.verdict === 'failed') return 0;
  if (check.verdict === 'transcoded') return check.suggestedKbps ?? 0;
  if (check.format === 'flac') return Infinity;
  if (check.bitrateMode === 'VBR') return check.averageKbps ?? 0;
  return check.declaredKbps || check.averageKbps || 0;
}

// "收到 128K（请求 320K）" when the file holds clearly less than the order's quality; a tenth of
// slack keeps a variable rate just under its mark quiet.
export function receivedNote(quality: string, check: AudioCheck | undefined): string {
  const ordered = KBPS[quality];
  const got = receivedKbps(check);
  if (!ordered || !got || got >= ordered * 0.9) return '';
  return `收到 ${Math.round(got)}K（请求 ${qualityName(quality)}）`;
}

// What a task card says when the file is not what the user asked for.
export function qualityNotes(task: { quality: string; requestedQuality: string; audioCheck?: AudioCheck }): string[] {
  return [fallbackNote(task.requestedQuality, task.quality), receivedNote(task.quality, task.audioCheck)].filter(
    (n) => n !== '',
  );
}
