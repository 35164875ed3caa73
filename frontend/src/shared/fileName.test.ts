import { describe, expect, it } from 'vitest';
import { buildFileName } from './fileName';

describe('buildFileName', () => {
  const s = { name: '晴天', singer: 'X', album: '叶惠美' };
  it.each([
    ['{name} - {singer}', '晴天 - X'],
    ['{singer} - {name}', 'X - 晴天'],
    ['{name}', '晴天'],
    ['{name}{name}', '晴天{name}'],
    ['{album}/{name} {year}', '叶惠美/晴天 {year}'],
  ])('%s -> %s', (pattern, out) => expect(buildFileName(pattern, s)).toBe(out));

  it('inserts names literally and leaves a missing album empty', () => {
    expect(buildFileName('{singer}-{name}', { name: "$'", singer: 'A$&B', album: '' })).toBe("A$&B-$'");
    expect(buildFileName('{name}({album})', { name: 'n', singer: 's', album: undefined as unknown as string })).toBe(
      'n()',
    );
  });
});
