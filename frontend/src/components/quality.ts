import type { Quality } from '../types';
import { QUALITIES } from '../shared/rules';

// Badge style class of a quality; anything unknown looks like the standard one.
export function qualityClass(quality: string): string {
  if (quality === 'flac') return 'quality-flac';
  if (quality === '320k') return 'quality-320';
  return 'quality-128';
}

// Qualities as badges list them: best first.
export const BADGE_ORDER: readonly Quality[] = [...QUALITIES].reverse();

export const BADGE_TOOLTIPS: Record<Quality, string> = {
  flac: '点击直接下载 FLAC 无损',
  '320k': '点击直接下载 320K 高品质',
  '128k': '点击直接下载 128K 标准',
};

// The song's qualities in badge order; unknown names are dropped.
export function listedQualities(types: unknown): Quality[] {
  const listed = Array.isArray(types) ? types : [];
  return BADGE_ORDER.filter((q) => listed.includes(q));
}

// Font size of the cover placeholder's note.
export function placeholderFontSize(size: number): number {
  return Math.max(14, Math.floor(size * 0.42));
}

// Entries of the "下载" menu; 128k is always offered.
export function downloadMenu(types: unknown): Array<{ key: Quality; label: string; disabled: boolean }> {
  const listed = Array.isArray(types) ? types : [];
  return [
    { key: 'flac', label: '无损品质 (FLAC)', disabled: !listed.includes('flac') },
    { key: '320k', label: '极高品质 (320Kbps)', disabled: !listed.includes('320k') },
    { key: '128k', label: '标准品质 (128Kbps)', disabled: false },
  ];
}
