import { describe, expect, it } from 'vitest';
import { errorText, formatDuration, formatSize } from './format';
import { sliderMax } from './player';
import { downloadMenu, listedQualities, placeholderFontSize, qualityClass } from './quality';

describe('formatDuration', () => {
  it.each([
    [280, '04:40'],
    [0, '00:00'],
    [59.9, '00:59'],
    [6000, '100:00'],
    [Number.NaN, '00:00'],
    [-5, '00:00'],
  ])('%s s -> %s', (s, text) => expect(formatDuration(s)).toBe(text));
});

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [-1, '0 B'],
    [1, '1.00 B'],
    [1023, '1023.00 B'],
    [1536, '1.50 KB'],
    [5 * 1024 * 1024, '5.00 MB'],
    [3 * 1024 ** 4, '3072.00 GB'],
  ])('%s bytes -> %s', (b, text) => expect(formatSize(b)).toBe(text));
});

describe('quality badges', () => {
  it.each([
    ['flac', 'quality-flac'],
    ['320k', 'quality-320'],
    ['128k', 'quality-128'],
    ['', 'quality-128'],
    ['FLAC', 'quality-128'],
  ])('%j -> %s', (q, cls) => expect(qualityClass(q)).toBe(cls));

  it('lists qualities best first and ignores garbage', () => {
    expect(listedQualities(['128k', 'flac', 'ape', '320k'])).toEqual(['flac', '320k', '128k']);
    expect(listedQualities(['128k'])).toEqual(['128k']);
    expect(listedQualities(null)).toEqual([]);
  });

  it('scales the placeholder note with a 14 px floor', () => {
    expect(placeholderFontSize(20)).toBe(14);
    expect(placeholderFontSize(44)).toBe(18);
  });
});

describe('errorText', () => {
  it('prefers the message and falls back to the value', () => {
    expect(errorText(new Error('x'))).toBe('x');
    expect(errorText('boom')).toBe('boom');
    expect(errorText(undefined)).toBe('');
    expect(errorText(42)).toBe('42');
  });
});

describe('sliderMax', () => {
  it.each([
    [215.3, 200, 215.3],
    [0, 200, 200],
    [Number.NaN, 0, 100],
    [0, undefined, 100],
  ])('media %s, song %s -> %s', (m, s, out) => expect(sliderMax(m, s)).toBe(out));
});

describe('downloadMenu', () => {
  it('enables only what a 128k-only song lists', () => {
    expect(downloadMenu(['128k']).map((e) => [e.label, e.disabled])).toEqual([
      ['无损品质 (FLAC)', true],
      ['极高品质 (320Kbps)', true],
      ['标准品质 (128Kbps)', false],
    ]);
    expect(downloadMenu(['flac', '320k']).every((e) => !e.disabled)).toBe(true);
  });
});
