import type { AppConfig, Quality } from '../types';
import { MAX_JOBS, MIN_JOBS } from '../shared/rules';

// The user's preferences; page memory only, a reload starts from the defaults.
export interface Settings {
  downloadDir: string;
  preferredQuality: Quality;
  autoFallback: boolean;
  fileNamePattern: string;
  embedCover: boolean;
  embedLyrics: boolean;
  saveLrcFile: boolean;
  maxConcurrent: number;
  checkAudio: boolean;
  skipDownloaded: boolean; // leave out songs whose file is already in the download folder
}

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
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

// The settings after the service's configuration: its default folder wins unless empty.
export function applyConfig(settings: Settings, config: Partial<AppConfig> | null | undefined): Settings {
  const dir = config?.defaultDownloadDir;
  if (typeof dir !== 'string' || dir === '') return settings;
  return { ...settings, downloadDir: dir };
}

// A concurrency the engine reported, or null when it is not one the slider can show.
export function validConcurrency(n: unknown): number | null {
  return typeof n === 'number' && Number.isInteger(n) && n >= MIN_JOBS && n <= MAX_JOBS ? n : null;
}
