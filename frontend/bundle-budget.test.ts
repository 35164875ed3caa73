// The page's weight once compressed, as the window fetches it: what it loads at start (the
// entry script, its static imports and the style sheets index.html names) and everything in
// dist/assets. Checks the built tree, so it runs after `npm run build` (scripts/test builds
// first) and is skipped without one. Outside src/: Node's modules are not the page's.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';

const DIST = fileURLToPath(new URL('./dist', import.meta.url));
const KB = 1024;
// About 10 % over what the page weighs (gzip -9): 338 KiB at start, 391 KiB in all.
const BUDGET = { start: 372 * KB, all: 430 * KB };

const gz = (file: string) => gzipSync(readFileSync(join(DIST, file)), { level: 9 }).length;

// Files the page loads before it draws: index.html's scripts and sheets and, from each
// script, the chunks it imports statically (not the import() of views fetched later).
function startFiles(): string[] {
  const html = readFileSync(join(DIST, 'index.html'), 'utf8');
  const queue = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  const seen = new Set<string>();
  while (queue.length > 0) {
    const file = queue.pop()!;
    if (seen.has(file)) continue;
    seen.add(file);
    if (!file.endsWith('.js')) continue;
    const code = readFileSync(join(DIST, file), 'utf8');
    for (const m of code.matchAll(/(?:^|[;}\s])import\s*(?:[\w${},\s*]+from\s*)?["']\.\/([^"']+\.js)["']/g)) {
      queue.push(`assets/${m[1]}`);
    }
  }
  return [...seen];
}

describe.skipIf(!existsSync(join(DIST, 'index.html')))('compressed page weight', () => {
  it('stays inside its budget at start and in all', () => {
    const start = startFiles();
    const all = readdirSync(join(DIST, 'assets')).map((f) => `assets/${f}`);
    const weigh = (files: string[]) => files.reduce((sum, f) => sum + gz(f), 0);
    expect(start.some((f) => f.endsWith('.js'))).toBe(true);
    expect(weigh(start)).toBeLessThanOrEqual(BUDGET.start);
    expect(weigh(all.filter((f) => /\.(js|css)$/.test(f)))).toBeLessThanOrEqual(BUDGET.all);
  });
});
