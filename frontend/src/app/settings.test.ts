import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, applyConfig, validConcurrency } from './settings';

describe('applyConfig', () => {
  it('takes the service folder only when it is a non-empty text', () => {
    const base = { ...DEFAULT_SETTINGS };
    expect(applyConfig(base, { defaultDownloadDir: '/home/u/Music/YorViMusic' }).downloadDir).toBe(
      '/home/u/Music/YorViMusic',
    );
    for (const config of [{ defaultDownloadDir: '' }, {}, null, { defaultDownloadDir: 7 as unknown as string }]) {
      expect(applyConfig(base, config).downloadDir).toBe('C:\\Users\\Administrator\\Music\\YorViMusic');
    }
  });

  it('starts from the documented defaults', () => {
    expect(DEFAULT_SETTINGS).toEqual({
      downloadDir: 'C:\\Users\\Administrator\\Music\\YorViMusic',
      preferredQuality: '320k',
      autoFallback: true,
      fileNamePattern: '{singer} - {name}',
      embedCover: true,
      embedLyrics: true,
      saveLrcFile: false,
      maxConcurrent: 3,
      checkAudio: true,
      skipDownloaded: false,
    });
  });
});

describe('validConcurrency', () => {
  it.each([
    [1, 1],
    [5, 5],
    [0, null],
    [6, null],
    [2.5, null],
    ['3', null],
  ])('%j -> %j', (n, v) => expect(validConcurrency(n)).toBe(v));
});
