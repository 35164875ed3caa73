// The page's side of the rules it shares with the service and the command line, against the
// table the C++ tests read too (tests/fixtures/rules/cases.json).

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, validConcurrency } from '../app/settings';
import { candidateQualities } from '../script-host';
import { downloadBaseName } from './downloaded';
import { buildFileName } from './fileName';

interface Cases {
  defaults: { pattern: string; quality: string; jobs: number };
  names: Array<{
    pattern: string;
    song: { singer: string; name: string; album: string };
    fileName: string;
    baseName: string;
  }>;
  qualities: Array<{ wished: string; offered: string[]; ladder: string[] }>;
  jobs: Array<{ asked: number; accepted: boolean }>;
}

const cases = JSON.parse(
  readFileSync(new URL('../../../tests/fixtures/rules/cases.json', import.meta.url), 'utf8'),
) as Cases;

describe('shared rules', () => {
  it('starts from the same defaults', () => {
    expect({
      pattern: DEFAULT_SETTINGS.fileNamePattern,
      quality: DEFAULT_SETTINGS.preferredQuality,
      jobs: DEFAULT_SETTINGS.maxConcurrent,
    }).toEqual(cases.defaults);
  });

  it.each(cases.names)('names $song.singer / $song.name by "$pattern"', ({ pattern, song, fileName, baseName }) => {
    expect(buildFileName(pattern, song)).toBe(fileName);
    expect(downloadBaseName(pattern, song)).toBe(baseName);
  });

  it.each(cases.qualities)('tries $wished of $offered as $ladder', ({ wished, offered, ladder }) => {
    expect(candidateQualities(wished, {}, [], offered)).toEqual(ladder);
  });

  it.each(cases.jobs)('takes $asked downloads at once: $accepted', ({ asked, accepted }) => {
    expect(validConcurrency(asked)).toBe(accepted ? asked : null);
  });
});
