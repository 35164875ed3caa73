import { describe, expect, it } from 'vitest';
import type { AudioCheck } from '../../types';
import { qualityNotes } from './qualityNotes';

const done = (fields: Partial<AudioCheck>): AudioCheck => ({ state: 'done', verdict: 'genuine', ...fields });

describe('quality notes', () => {
  it.each<[string, string, string, AudioCheck | undefined, string[]]>([
    ['nothing to say', '320k', '320k', done({ format: 'mp3', declaredKbps: 320 }), []],
    ['an order without a requested quality', '320k', '', undefined, []],
    ['FLAC fell back to 320K', '320k', 'flac', undefined, ['FLAC 不可用，已改用 320K']],
    ['320K fell back to 128K', '128k', '320k', undefined, ['320K 不可用，已改用 128K']],
    ['a 128 kbit/s file for a 320K order', '320k', '', done({ format: 'mp3', declaredKbps: 128 }), ['收到 128K（请求 320K）']],
    ['a variable rate just under its mark', '320k', '', done({ format: 'mp3', bitrateMode: 'VBR', averageKbps: 300 }), []],
    ['a variable rate well under it', '320k', '', done({ format: 'mp3', bitrateMode: 'VBR', averageKbps: 190 }), ['收到 190K（请求 320K）']],
    ['a transcode counts at its source rate', '320k', '', done({ verdict: 'transcoded', format: 'mp3', declaredKbps: 320, suggestedKbps: 128 }), ['收到 128K（请求 320K）']],
    ['a transcoded FLAC', 'flac', '', done({ verdict: 'transcoded', format: 'flac', suggestedKbps: 320 }), ['收到 320K（请求 FLAC）']],
    ['a genuine FLAC', 'flac', '', done({ format: 'flac' }), []],
    ['an MP3 for a FLAC order', 'flac', '', done({ format: 'mp3', declaredKbps: 320 }), ['收到 320K（请求 FLAC）']],
    ['a check still running', '320k', '', { state: 'pending' }, []],
    ['a check that failed', '320k', '', done({ verdict: 'failed', declaredKbps: 128 }), []],
    ['an uncertain file says its rate', '320k', '', done({ verdict: 'uncertain', format: 'mp3', declaredKbps: 128 }), ['收到 128K（请求 320K）']],
    ['both at once', '320k', 'flac', done({ format: 'mp3', declaredKbps: 128 }), ['FLAC 不可用，已改用 320K', '收到 128K（请求 320K）']],
  ])('%s', (_, quality, requestedQuality, audioCheck, notes) => {
    expect(qualityNotes({ quality, requestedQuality, audioCheck })).toEqual(notes);
  });
});
