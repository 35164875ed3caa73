// Rules the page shares with the service and the command line; the table of cases in
// tests/fixtures/rules/cases.json holds both sides to them.
import type { Quality } from '../types';

// The quality ladder, lowest first: a wished quality falls back down it.
export const QUALITIES: readonly Quality[] = ['128k', '320k', 'flac'];

// Downloads at once: the engine takes any whole number in this range.
export const MIN_JOBS = 1;
export const MAX_JOBS = 5;
