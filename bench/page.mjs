// The downloads view under the page's once-a-second refresh, in Debian's Chromium (headless),
// against the built program: 200 tasks, 5 of them running (trickled by the slow server).
// Prints bench/run's lines, each reference measured in the same run on the same page:
//   page_refresh_longtasks_<tab>     long tasks (over 50 ms, the Long Tasks API) during the
//                                    refreshes, against the number of refreshes
//   page_refresh_longtask_max_<tab>  the longest of them (0 when none), against the long task
//                                    of drawing the all-tasks tab from scratch
//   page_refresh_busy_<tab>          main-thread time per refresh (the browser's TaskDuration),
//                                    against the same tab once nothing runs any more
//   page_refresh_task_max_<tab>      the longest task of the page's main thread during the
//                                    refreshes (from a trace, so also under 50 ms), against
//                                    the same tab once nothing runs any more
// Environment: API (the program), SLOW (the slow server), DL (download folder), REFRESHES.
import { createRequire } from 'node:module';
import { CHROMIUM_ARGS } from '../tests/e2e/browser/chromium.mjs';

const require = createRequire(new URL('../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const API = process.env.API;
const SLOW = process.env.SLOW;
const DL = process.env.DL;
const N = Number(process.env.REFRESHES || 15);
const TOTAL = 200;
const RUNNING = 5;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function post(path, body) {
  const res = await fetch(API + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return res.json();
}
const tasks = async () => (await fetch(API + '/api/tasks')).json();
const order = (url, i) =>
  post('/api/download', { url, saveDir: DL, fileName: `t${i}`, title: `歌曲 ${i}`, singer: `歌手 ${i % 9}`, album: `专辑 ${i % 4}` });

// Finished tasks first (half completed, half failed), then the running ones.
await post('/api/concurrency', { maxConcurrent: RUNNING });
for (let i = 0; i < TOTAL - RUNNING; i++) await order(`${SLOW}/${i % 2 ? 'short.mp3' : `missing-${i}.mp3`}`, i);
const settled = (list) => list.every((t) => ['completed', 'error'].includes(t.status) && t.audioCheck?.state !== 'pending');
for (let i = 0; !settled(await tasks()); i++) {
  if (i > 600) throw new Error('the finished tasks did not settle');
  await sleep(100);
}
const running = [];
for (let i = 0; i < RUNNING; i++) running.push((await order(`${SLOW}/long.mp3?rate=16000`, TOTAL - RUNNING + i)).id);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: CHROMIUM_ARGS,
});
try {
  const page = await browser.newPage({ viewport: { width: 1240, height: 820 }, locale: 'zh-CN' });
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  });
  let polls = 0;
  page.on('response', (r) => {
    if (r.url().endsWith('/api/tasks')) polls++;
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const busy = async () =>
    (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
  const now = () => page.evaluate(() => performance.now());
  const longTasks = (from, to) =>
    page.evaluate(([a, b]) => window.__longTasks.filter(([s]) => s >= a && s < b).map(([, d]) => d), [from, to]);
  // Waits for n more answers of /api/tasks and what they draw.
  const refreshes = async (n) => {
    const until = polls + n;
    while (polls < until) await sleep(20);
    await sleep(300);
  };
  const tab = (name) => page.getByRole('tab', { name: new RegExp(name) }).click();

  // The longest task of the renderer's main thread in a trace, from the page's mark "measured"
  // on (what starting the trace costs comes before it).
  const longestTask = (trace) => {
    const events = JSON.parse(trace.toString()).traceEvents;
    const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
    const from = Math.min(...events.filter((e) => e.name === 'measured').map((e) => e.ts));
    let max = 0;
    for (const e of events) {
      if (e.name === 'RunTask' && e.ph === 'X' && e.ts >= from && main.has(`${e.pid}:${e.tid}`)) max = Math.max(max, e.dur / 1000);
    }
    return max;
  };

  // Over n refreshes: the long tasks, the longest task and the main thread's time per refresh.
  async function measure() {
    await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing'] });
    await refreshes(1);
    await page.evaluate(() => performance.mark('measured'));
    const t0 = await now();
    const b0 = await busy();
    await refreshes(N);
    const b1 = await busy();
    const lt = await longTasks(t0, await now());
    const taskMax = longestTask(await browser.stopTracing());
    return { count: lt.length, max: lt.length ? Math.max(...lt) : 0, busy: (b1 - b0) / N, taskMax };
  }

  await page.goto(API + '/');
  await page.getByRole('menuitem', { name: /下载管理/ }).click();
  await page.getByRole('tab', { name: /正在下载/ }).waitFor();
  await refreshes(2);
  let t0 = await now();
  await tab('全部任务');
  await page.locator('[data-testid=task-card]').nth(TOTAL - 1).waitFor();
  await sleep(300);
  const draw = await longTasks(t0, await now());
  const drawMax = draw.length ? Math.max(...draw) : 0;

  const result = {};
  result.all = await measure();
  await tab('正在下载');
  result.active = await measure();
  const moving = (await tasks()).filter((t) => running.includes(t.id) && t.status === 'downloading').length;
  if (moving !== RUNNING) console.error(`page.mjs: ${moving} of ${RUNNING} tasks were still running at the end`);

  // The reference: the same tabs once every task has stopped, so that no answer changes.
  for (const id of running) await post('/api/cancel-task', { id });
  await tab('全部任务');
  await refreshes(2);
  const idle = { all: await measure() };
  await tab('正在下载');
  idle.active = await measure();

  const line = (name, ours, ref, unit) =>
    console.log(`${name} ratio=${(ref > 0 ? ours / ref : 0).toFixed(3)} ours=${+ours.toFixed(2)} ref=${+ref.toFixed(2)} unit=${unit}`);
  for (const t of ['all', 'active']) {
    line(`page_refresh_longtasks_${t}`, result[t].count, N, 'tasks');
    line(`page_refresh_longtask_max_${t}`, result[t].max, drawMax, 'ms');
    line(`page_refresh_busy_${t}`, result[t].busy, idle[t].busy, 'ms');
    line(`page_refresh_task_max_${t}`, result[t].taskMax, idle[t].taskMax, 'ms');
  }
} finally {
  await browser.close();
}
