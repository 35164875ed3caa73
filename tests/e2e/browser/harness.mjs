// A small sequential test runner for the browser suite: one Chromium, one program, cases in
// order (later cases build on the state earlier ones leave, as a user's session would).
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { CHROMIUM_ARGS } from './chromium.mjs';

const require = createRequire(new URL('../../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const env = {
  api: process.env.API,
  fake: process.env.FAKE,
  trickle: process.env.TRICKLE,
  out: process.env.OUT ?? '/tmp/yorvi-browser',
  appDir: process.env.APPDIR,
  homeDir: process.env.HOMEDIR,
  chromium: process.env.CHROMIUM ?? '/usr/bin/chromium',
};
mkdirSync(env.out, { recursive: true });

const cases = [];
export function test(name, fn) {
  cases.push({ name, fn });
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}
export function assertEqual(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value or `ms` pass.
export async function eventually(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(100);
  }
}

export async function http(url, init) {
  const res = await fetch(url, init);
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json, headers: res.headers };
}

export const fake = {
  control: (body) =>
    http(`${env.fake}/__control`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }),
  reset: () => http(`${env.fake}/__control`, { method: 'DELETE' }),
  requests: async () => (await http(`${env.fake}/__requests`)).json ?? [],
};

export const api = {
  tasks: async () => (await http(`${env.api}/api/tasks`)).json ?? [],
};

// Tags of a file as independent readers see them (mutagen, metaflac, ffmpeg).
export function readTags(file) {
  const tool = new URL('../../tools/readback.py', import.meta.url).pathname;
  return JSON.parse(execFileSync('/usr/bin/python3', [tool, file], { encoding: 'utf8' }));
}

let browser;
// A fresh context: 1240×820 unless a test asks for another window or pixel ratio.
export async function newPage({ viewport = { width: 1240, height: 820 }, deviceScaleFactor = 1 } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor, locale: 'zh-CN' });
  // Every toast the page shows goes to the console, so a failure report lists them.
  await context.addInitScript(() => {
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          const notices = n.matches('.ant-message-notice') ? [n] : n.querySelectorAll('.ant-message-notice');
          for (const el of notices) console.log(`[toast] ${el.textContent}`);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleLines.push(`pageerror: ${e.message}`));
  return page;
}

let shotNo = 0;
// The WCAG A and AA rules axe-core finds broken on the page as it stands, one line each.
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
export async function axeViolations(page) {
  // Evaluated rather than added as a script tag: the page's content policy allows no inline script.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    });
    return result.violations.flatMap((v) =>
      v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')} ${n.failureSummary.replace(/\s+/g, ' ')}`),
    );
  });
}

// antd's English defaults that must not reach a screen reader: icon names ("down", "left",
// "close-circle", …) and texts the Chinese locale does not cover. One line per name found.
const ENGLISH = /"(?:[^"]*\s)?(left|right|down|up|close|Close|search|sync|double-left|double-right|caret-right|pause|sound|loading|check-circle|close-circle|exclamation-circle|folder-open|delete|customer-service|link|download|setting|unordered-list|cloud-download|api|upload|rollback|Select all|segmented control|Tab \d+ of \d+)(?:\s[^"]*)?"/;
export async function englishNames(page) {
  const tree = await page.locator('body').ariaSnapshot();
  return tree.split('\n').filter((line) => ENGLISH.test(line)).map((line) => line.trim());
}

// Whether the page itself scrolls sideways (a table may, inside its own box).
export function scrollsSideways(page) {
  return page.evaluate(() => {
    const el = document.scrollingElement;
    return el.scrollWidth > el.clientWidth;
  });
}

export async function shot(page, name) {
  const file = path.join(env.out, `${String(++shotNo).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

export async function run() {
  browser = await chromium.launch({
    executablePath: env.chromium,
    args: [...CHROMIUM_ARGS, '--disable-quic'],
  });
  let passed = 0;
  let failed = 0;
  const only = process.env.ONLY;
  for (const c of cases) {
    if (only && !new RegExp(only).test(c.name)) continue; // a pattern of test names
    const started = Date.now();
    try {
      await c.fn();
      passed++;
      console.log(`ok   ${c.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${c.name}: ${e && e.stack ? e.stack : e}`);
      for (const ctx of browser.contexts()) {
        for (const p of ctx.pages()) {
          await p.screenshot({ path: path.join(env.out, `failed-${passed + failed}.png`) }).catch(() => {});
          if (p.consoleLines?.length) console.log(p.consoleLines.slice(-15).join('\n'));
        }
      }
    }
    for (const ctx of browser.contexts()) await ctx.close().catch(() => {});
  }
  await browser.close();
  console.log(`browser: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
