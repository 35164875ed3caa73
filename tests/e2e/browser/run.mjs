// The page as a user meets it: search, preview, download, the queue, playlists, settings
// and source scripts, in Debian's Chromium against the built program and the fake platforms.
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  api, assert, assertEqual, axeViolations, englishNames, env, eventually, fake, http, newPage, readTags, run, scrollsSideways, shot, sleep, test,
} from './harness.mjs';
import * as scripts from './scripts.mjs';

const MSG = '.ant-message-notice';

async function open(page) {
  await page.goto(env.api + '/');
  await page.getByRole('textbox', { name: '搜索歌曲' }).waitFor();
  return page;
}
async function nav(page, caption) {
  await page.getByRole('menuitem', { name: new RegExp(caption) }).click();
}
// A toast that is replaced quickly (a loading message once the answer is in) may be gone
// before a locator looks, so the console copy of every toast counts as well. Each toast seen
// in the console is taken once per page.
async function toast(page, text, ms = 30000) {
  const loc = page.locator(MSG).filter({ hasText: text }).first();
  const matches = (t) => (text instanceof RegExp ? text.test(t) : t.includes(text));
  const deadline = Date.now() + ms;
  for (;;) {
    const from = page.toastCursor ?? 0;
    const i = page.consoleLines.findIndex((l, k) => k >= from && l.includes('[toast] ') && matches(l.slice(l.indexOf('[toast] ') + 8)));
    if (i >= 0) {
      page.toastCursor = i + 1;
      const line = page.consoleLines[i];
      return line.slice(line.indexOf('[toast] ') + 8).trim();
    }
    const shown = await loc.innerText({ timeout: 100 }).catch(() => null);
    if (shown !== null) {
      page.toastCursor = page.consoleLines.length;
      return shown.trim();
    }
    if (Date.now() > deadline) throw new Error(`no toast "${text}" within ${ms} ms`);
  }
}
async function search(page, word) {
  await page.getByPlaceholder('搜索歌曲名、歌手、专辑 (例如: 我们的纪念、晴天)...').fill(word);
  await page.getByRole('button', { name: /全网搜索/ }).click();
}
function rows(page, testid = 'results-table') {
  return page.locator(`[data-testid=${testid}] tbody tr.ant-table-row`);
}
function row(page, name, testid = 'results-table') {
  return rows(page, testid).filter({ hasText: name }).first();
}
// The row of a song on whichever page of the table it landed (merge order is not fixed).
async function findRow(page, name) {
  await rows(page).first().waitFor();
  for (const item of await page.locator('.ant-pagination-item').all()) {
    await item.click();
    if ((await row(page, name).count()) > 0) return row(page, name);
  }
  throw new Error(`no row ${name}`);
}
// Uploads a script through the settings view's picker.
async function uploadScript(page, name, text) {
  await nav(page, '偏好设置');
  await page.locator('[data-testid=source-card] input[type=file]').setInputFiles({
    name,
    mimeType: 'application/javascript',
    buffer: Buffer.from(text),
  });
}
async function connectivity(page) {
  await nav(page, '偏好设置');
  await page.getByRole('button', { name: /连通性测试/ }).click();
  return toast(page, /解析测试(成功|失败)/);
}
async function newTasks(before) {
  const ids = new Set(before.map((t) => t.id));
  return (await api.tasks()).filter((t) => !ids.has(t.id));
}
const downloadDir = () => path.join(env.homeDir, 'Music', 'YorViMusic');

// ---- page engine: source scripts ----------------------------------------------------------

test('start-up: the shipped script loads and the service folder becomes the download folder', async () => {
  const page = await open(await newPage());
  await page.getByTestId('source-badge').getByText('OrvathSVIP音源').waitFor();
  await page.getByTestId('source-badge').getByText('在线就绪').waitFor();
  await nav(page, '偏好设置');
  await page.locator(`input[value="${downloadDir()}"]`).waitFor();
  await page.getByTestId('source-card').getByText('🟢 运行中').waitFor();
  await shot(page, 'settings');
});

test('a script that registers and sends inited synchronously resolves through the probe', async () => {
  const page = await open(await newPage());
  await uploadScript(page, 'sync.js', scripts.syncScript(env.fake));
  assertEqual(await toast(page, '已保存并生效'), '音源「同步测试源 v2.0.1」已保存并生效！', 'save message');
  const card = page.getByTestId('source-card');
  await card.getByText('同步测试源').waitFor();
  await card.getByText('支持平台: KG / TX / WY / KW').waitFor();
  await fake.reset();
  assertEqual(await connectivity(page), '解析测试成功！通道: [同步测试源 (直链)]，响应正常！', 'test message');
  const probed = (await fake.requests()).filter((r) => r.target.startsWith('/audio/song.mp3'));
  assert(probed.length >= 1, 'the script link was probed by the service');
  const stored = await http(`${env.api}/api/source-script`);
  assertEqual(stored.headers.get('x-yorvi-source-kind'), 'custom', 'stored as the custom script');
  await shot(page, 'settings-custom-script');
});

test('lx.request sends Referer, Cookie and custom headers to a server without cross-origin headers', async () => {
  const page = await open(await newPage());
  await fake.reset();
  await uploadScript(page, 'request.js', scripts.requestScript(env.fake));
  await toast(page, '音源「请求测试源 v1.2.0」已保存并生效！');
  // inited arrives from the callback: the card shows it after the next load.
  assertEqual(await connectivity(page), '解析测试成功！通道: [请求测试源 (直链)]，响应正常！', 'test message');
  const echoes = (await fake.requests()).filter((r) => r.target.startsWith('/echo'));
  const post = echoes.find((r) => r.method === 'POST');
  assert(post, 'the handler request reached the server');
  assertEqual(post.headers.referer ?? post.headers.Referer, 'https://y.qq.com/portal/player.html', 'Referer');
  assertEqual(post.headers.cookie ?? post.headers.Cookie, 'uin=o0042; qm_keyst=Q_H_L_secret', 'Cookie');
  assertEqual(post.headers['user-agent'] ?? post.headers['User-Agent'], 'lx-music-desktop/2.0.0', 'User-Agent');
  assert(echoes.some((r) => r.method === 'GET'), 'the start-up request reached the server');
  const direct = await fetch(`${env.fake}/echo`);
  assertEqual(direct.headers.get('access-control-allow-origin'), null, 'the server sends no cross-origin headers');
});

test('a handler that rejects for one platform and one that throws for unknown ones', async () => {
  const page = await open(await newPage());
  await uploadScript(page, 'reject.js', scripts.rejectingScript(env.fake));
  await toast(page, '音源「部分拒绝源 v1.0.0」已保存并生效！');
  // The test song is a KuWo song: only the script is asked, and it refuses.
  assertEqual(await connectivity(page), '解析测试失败: 当前音源未返回可用音频，请检查平台与网络', 'kw refused');

  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  const before = await api.tasks();
  await (await findRow(page, '酷狗第二首')).getByRole('button', { name: '下载 酷狗第二首', exact: true }).click();
  assertEqual(await toast(page, '已添加任务'), '已添加任务: 酷狗第二首 [部分拒绝源 (直链)]', 'kg through the script');
  await eventually(async () => (await newTasks(before)).length === 1, 5000, 'task listed');

  await uploadScript(page, 'throw.js', scripts.throwingScript(env.fake));
  await toast(page, '音源「未知源抛错 v1.0.0」已保存并生效！');
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  await (await findRow(page, '网易云单曲')).getByRole('button', { name: '下载 网易云单曲', exact: true }).click();
  // The script throws for NetEase; the service's own resolver finds the song.
  assertEqual(await toast(page, '已添加任务: 网易云单曲'), '已添加任务: 网易云单曲 [网易云直链]', 'wy through the service');
});

test('a script using aesEncrypt (ECB, text key, empty vector), md5 and Base64 answers', async () => {
  const page = await open(await newPage());
  await uploadScript(page, 'crypto.js', scripts.cryptoScript(env.fake));
  await toast(page, '音源「加密测试源 v1.0.0」已保存并生效！');
  assertEqual(await connectivity(page), '解析测试成功！通道: [加密测试源 (直链)]，响应正常！', 'test message');
});

test('refused and handler-less scripts are not stored; the previous script comes back', async () => {
  const page = await open(await newPage());
  await uploadScript(page, 'refuse.js', scripts.refusingScript());
  assertEqual(await toast(page, '脚本无效'), '脚本无效：音源脚本初始化失败，请检查脚本与洛雪协议是否兼容', 'status false');
  await uploadScript(page, 'none.js', scripts.handlerlessScript());
  assertEqual(await toast(page, '脚本无效：脚本未注册'), '脚本无效：脚本未注册 lx.on("request") 处理器，无法解析音源', 'no handler');
  await uploadScript(page, 'broken.js', 'lx.on("request", () => {');
  await toast(page, '脚本无效：音源脚本初始化失败');
  await uploadScript(page, 'empty.js', '   \n');
  await toast(page, '音源脚本内容为空');
  await page.getByTestId('source-card').getByText('加密测试源').waitFor();
  const stored = await http(`${env.api}/api/source-script`);
  assert(stored.text.includes('@name 加密测试源'), 'the stored script is still the previous one');
  await shot(page, 'settings-after-broken-script');
});

test('a link that is not audio is refused by the probe and the next quality is taken', async () => {
  const page = await open(await newPage());
  await uploadScript(page, 'html.js', scripts.htmlFirstScript(env.fake));
  await toast(page, '音源「探测测试源 v1.0.0」已保存并生效！');
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  await fake.reset();
  const before = await api.tasks();
  await row(page, '七里香').getByRole('button', { name: '下载 七里香', exact: true }).click();
  await toast(page, '已添加任务: 七里香 [探测测试源 (直链)]');
  const [task] = await eventually(async () => {
    const t = await newTasks(before);
    return t.length === 1 && t;
  }, 5000, 'task listed');
  assertEqual([task.quality, task.requestedQuality], ['128k', '320k'], 'quality after the HTML answer for 320k, and the one asked for');
  await nav(page, '下载管理');
  await page.getByRole('tab', { name: /全部任务/ }).click();
  await page.getByTestId('task-card').filter({ hasText: '七里香' }).getByTestId('quality-note')
    .filter({ hasText: '320K 不可用，已改用 128K' }).first().waitFor();
  const targets = (await fake.requests()).map((r) => r.target);
  assert(targets.includes('/404'), 'the HTML link was probed');
});

test('restoring the built-in script', async () => {
  const page = await open(await newPage());
  await nav(page, '偏好设置');
  await page.getByRole('button', { name: /恢复内置音源/ }).click();
  await toast(page, '已恢复内置Orvath音源');
  await page.getByTestId('source-card').getByText('OrvathSVIP音源', { exact: true }).waitFor();
  const stored = await http(`${env.api}/api/source-script`);
  assertEqual(stored.headers.get('x-yorvi-source-kind'), 'builtin', 'built-in script served');
});

test('the script relay refuses loopback, private and rebinding targets and foreign pages', async () => {
  const page = await open(await newPage());
  const port = new URL(env.api).port;
  const before = (await fake.requests()).length;
  const results = await page.evaluate(async (targets) => {
    const out = [];
    for (const url of targets) {
      const res = await fetch('/api/source-request', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ url, method: 'GET', headers: [], timeout: 3000 }),
      });
      out.push([url, res.status, (await res.text()).trim()]);
    }
    return out;
  }, [`http://127.0.0.1:${port}/api/config`, `http://localhost:${port}/api/tasks`, 'http://10.0.0.1/x', 'http://[::1]:80/', 'http://2130706433/', `${env.fake}/to-private`]);
  for (const [url, status, text] of results) {
    assertEqual([status, text], [502, '音源网络或响应读取失败'], url);
  }
  const foreign = await http(`${env.api}/api/source-request`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: 'http://evil.example' },
    body: JSON.stringify({ url: `${env.fake}/echo`, method: 'GET', headers: [] }),
  });
  assertEqual(foreign.status, 403, 'foreign origin');
  const after = (await fake.requests()).filter((r) => r.target.startsWith('/echo')).length;
  const echoesBefore = 0;
  assert(after - echoesBefore >= 0 && (await fake.requests()).length - before <= 1, 'nothing but the redirecting page reached the fake');
});

// ---- views ---------------------------------------------------------------------------------

test('search: merged results with covers, badges and local paging; source switch', async () => {
  const page = await newPage();
  const started = Date.now();
  await open(page);
  const shown = Date.now();
  await search(page, 'Jay');
  await rows(page).first().waitFor();
  const done = Date.now();
  const timing = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
    return { dom: Math.round(nav.domContentLoadedEventEnd), load: Math.round(nav.loadEventEnd), fcp: Math.round(paint?.startTime ?? -1) };
  });
  console.log(`     page timing ${JSON.stringify(timing)}`);
  console.log(`     first result row ${done - started} ms after navigation (page shown after ${shown - started} ms, rows ${done - shown} ms after that)`);
  await page.getByText(/共检索到 \d+ 首歌曲，已勾选 0 首/).waitFor();
  assertEqual(await rows(page).count(), 15, 'rows on the first page');
  await eventually(async () => (await page.locator('[data-testid=results-table] img').count()) > 3, 5000, 'covers');
  assert((await page.locator('.quality-badge.quality-flac').count()) > 0, 'FLAC badges');
  await row(page, '无法解析的歌').waitFor({ timeout: 1 }).catch(() => {});
  await shot(page, 'search-results');
  // Markup in names is text.
  await page.locator('.ant-pagination-item-2').click();
  await row(page, '很长的歌名').waitFor();
  assertEqual(await page.locator('[data-testid=results-table] img[src=x]').count(), 0, 'no markup rendered');
  assert((await row(page, '很长的歌名').innerText()).includes('<script>'), 'HTML in names shows as text');
  await shot(page, 'search-page-2');

  await fake.reset();
  await page.locator('.ant-segmented').getByText('酷狗音乐', { exact: true }).click();
  await eventually(async () => (await rows(page).count()) === 2, 5000, 'KuGou results only');
  await page.getByText('共检索到 2 首歌曲，已勾选 0 首').waitFor();
});

test('search: nothing found, blank keyword and a service that answers garbage', async () => {
  const page = await open(await newPage());
  await page.getByRole('button', { name: /全网搜索/ }).click();
  await toast(page, '请输入搜索歌曲名或歌手名');
  // The service finds nothing; the page asks NetEase itself, which finds nothing either.
  await fake.control({ kind: 'cors', on: true });
  await page.locator('.ant-segmented').getByText('网易云', { exact: true }).click();
  await search(page, 'Nothing_Here');
  await toast(page, '未找到相关歌曲，换个关键词或源试试看吧');
  assert((await fake.requests()).some((r) => r.method === 'POST' && r.target.startsWith('/api/search/get/web')), 'the page asked NetEase');
  await fake.reset();
  await fake.control({ platform: 'kw', kind: 'html' });
  await page.locator('.ant-segmented').getByText('酷我音乐', { exact: true }).click();
  await toast(page, '搜索失败: ');
  await fake.reset();
  await page.getByText('大家都在搜:').waitFor();
  await shot(page, 'search-failed');
});

test('preview: the player bar plays, seeks and closes', async () => {
  const page = await open(await newPage());
  await search(page, 'Jay');
  await row(page, '晴天').getByRole('button', { name: '试听预览 晴天', exact: true }).click();
  await toast(page, '正在获取《晴天》试听音轨...');
  const audio = page.getByTestId('player-audio');
  await eventually(() => audio.evaluate((a) => a.currentTime > 0.3 && !a.paused), 15000, 'playback');
  await page.getByTestId('player-bar').getByText('晴天', { exact: true }).waitFor();
  await shot(page, 'player-playing');
  const slider = page.getByTestId('player-bar').locator('.ant-slider').first();
  const box = await slider.boundingBox();
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
  await eventually(() => audio.evaluate((a) => a.currentTime > 40), 5000, 'seek to three quarters');
  await page.getByRole('button', { name: '暂停' }).click();
  await eventually(() => audio.evaluate((a) => a.paused), 3000, 'paused');
  await page.getByRole('button', { name: '关闭当前试听' }).click();
  await page.getByText('Brisel音乐播放器就绪').waitFor();
});

test('download: the task appears, progresses and ends completed; tags read back', async () => {
  const page = await open(await newPage());
  await uploadScript(page, 'slow.js', scripts.slowScript(env.trickle, 400000));
  await toast(page, '已保存并生效');
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  const before = await api.tasks();
  await row(page, '稻香').getByRole('button', { name: '下载 稻香', exact: true }).click();
  await toast(page, '正在为《稻香》解析 320K 直链...');
  await toast(page, '已添加任务: 稻香 [慢速测试源 (直链)]');
  await nav(page, '下载管理');
  const card = page.getByTestId('task-card').filter({ hasText: '稻香' });
  await card.waitFor();
  await eventually(async () => (await card.innerText()).match(/KB\/s|MB\/s/), 10000, 'speed shown');
  await page.locator('.ant-menu-item .ant-badge-count').first().waitFor();
  await shot(page, 'queue-downloading');
  const [task] = await eventually(async () => {
    const t = (await newTasks(before)).filter((x) => x.status === 'completed');
    return t.length === 1 && t;
  }, 60000, 'completed');
  await page.getByRole('tab', { name: /已完成/ }).click();
  await page.getByTestId('task-card').filter({ hasText: '稻香' }).getByText('已完成').waitFor();
  await shot(page, 'queue-completed');
  // The audio check follows completion: a verdict badge, and its spectrogram on a click.
  const badge = page.getByTestId('task-card').filter({ hasText: '稻香' }).getByTestId('audio-check-badge');
  await eventually(async () => ['genuine', 'transcoded', 'uncertain'].includes(await badge.getAttribute('data-verdict')), 30000, 'audio check verdict');
  const checked = (await api.tasks()).find((t) => t.id === task.id);
  assertEqual(checked.audioCheck.state, 'done', 'audioCheck in /api/tasks');
  // The order was 320K; the file holds 128 kbit/s, and the card says so.
  await page.getByTestId('task-card').filter({ hasText: '稻香' }).getByTestId('quality-note').filter({ hasText: '收到 128K（请求 320K）' }).waitFor();
  await badge.click();
  const picture = page.getByTestId('spectrogram').locator('img');
  await eventually(() => picture.evaluate((img) => img.complete && img.naturalWidth === 1000 && img.naturalHeight === 400), 15000, 'spectrogram shown');
  await shot(page, 'queue-spectrogram');
  await page.keyboard.press('Escape');
  const tags = readTags(task.savePath);
  assertEqual([tags.TIT2, tags.TPE1, tags.TALB], ['稻香', '周杰伦', 'Jay 精选 03'], 'tags');
  assertEqual(path.basename(task.savePath), '周杰伦 - 稻香.mp3', 'file name');
});

test('batch: three songs where the second cannot be resolved', async () => {
  const page = await open(await newPage());
  await nav(page, '偏好设置');
  await page.getByRole('button', { name: /恢复内置音源/ }).click();
  await toast(page, '已恢复内置Orvath音源');
  // Without a usable script link for the middle song, only the service is left to fail.
  await uploadScript(page, 'throw.js', scripts.throwingScript(env.fake).replace("source !== 'kw'", "source !== 'kw' || true"));
  await toast(page, '已保存并生效');
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  await row(page, '无法解析的歌').waitFor();
  // The title cell: the name, then the platform tag.
  const names = await rows(page).evaluateAll((trs) => trs.map((tr) => tr.querySelectorAll('td')[2].innerText.split('\n')[0].replace(/\s*(KW|KG|WY|TX)$/, '').trim()));
  const mid = names.findIndex((t) => t.includes('无法解析的歌'));
  assert(mid > 0 && mid < names.length - 1, 'the failing song has neighbours');
  const picked = [mid - 1, mid, mid + 1];
  for (const i of picked) await rows(page).nth(i).locator('.ant-checkbox-input').check();
  await page.getByText('已勾选 3 首').waitFor();
  const before = await api.tasks();
  await page.getByRole('button', { name: /批量下载已选 \(3\)/ }).click();
  await toast(page, '已开始逐一解析添加 3 首歌曲到下载队列...');
  await toast(page, '解析下载失败: ', 60000);
  const added = await eventually(async () => {
    const t = await newTasks(before);
    return t.length === 2 && t;
  }, 60000, 'two tasks');
  assertEqual(added.map((t) => t.title).sort(), [names[mid - 1], names[mid + 1]].sort(), 'first and third submitted');
});

test('settings reach the next order; concurrency 1 makes a second download wait', async () => {
  const page = await open(await newPage());
  await uploadScript(page, 'slow.js', scripts.slowScript(env.trickle, 150000));
  await toast(page, '已保存并生效');
  await page.locator('.ant-select-selector').first().click();
  await page.getByText('仅歌曲名 (例: 我们的纪念.flac)').click();
  await page.getByRole('switch', { name: '嵌入专辑高清封面' }).click(); // cover off
  await page.getByRole('switch', { name: '额外另存 .lrc 歌词文件' }).click(); // .lrc on
  const slider = page.getByTestId('concurrency-slider').locator('.ant-slider');
  await slider.scrollIntoViewIfNeeded();
  const box = await slider.boundingBox();
  await page.mouse.click(box.x + 2, box.y + box.height / 2);
  await eventually(async () => (await http(`${env.api}/api/concurrency`)).json?.maxConcurrent === 1, 5000, 'limit 1 in the service');
  await shot(page, 'settings-changed');
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  const before = await api.tasks();
  await row(page, '夜曲').getByRole('button', { name: '下载 夜曲', exact: true }).click();
  await toast(page, '已添加任务: 夜曲');
  await row(page, '青花瓷').getByRole('button', { name: '下载 青花瓷', exact: true }).click();
  await toast(page, '已添加任务: 青花瓷');
  const both = await eventually(async () => {
    const t = await newTasks(before);
    return t.length === 2 && t;
  }, 10000, 'two tasks');
  const byTitle = Object.fromEntries(both.map((t) => [t.title, t]));
  assertEqual(byTitle['青花瓷'].status, 'pending', 'second waits');
  assert(byTitle['夜曲'].status === 'downloading', 'first runs');
  await nav(page, '下载管理');
  await shot(page, 'queue-one-at-a-time');
  await eventually(async () => (await newTasks(before)).every((t) => t.status === 'completed'), 90000, 'both completed');
  const done = await newTasks(before);
  const yequ = done.find((t) => t.title === '夜曲');
  assertEqual(path.basename(yequ.savePath), '夜曲.mp3', 'file-name pattern');
  assert(existsSync(yequ.savePath.replace(/\.mp3$/, '.lrc')), '.lrc written');
  const tags = readTags(yequ.savePath);
  assert(!(tags.frames ?? []).includes('APIC'), 'no cover embedded');
  await page.reload();
  await nav(page, '偏好设置');
  await page.getByTestId('concurrency-slider').locator('.ant-slider-handle[aria-valuenow="1"]').waitFor();
  await http(`${env.api}/api/concurrency`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"maxConcurrent":3}' });
});

test('cancel a slow download', async () => {
  const page = await open(await newPage());
  await uploadScript(page, 'slow.js', scripts.slowScript(env.trickle, 20000));
  await toast(page, '已保存并生效');
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  await row(page, '简单爱').getByRole('button', { name: '下载 简单爱', exact: true }).click();
  await toast(page, '已添加任务: 简单爱');
  await nav(page, '下载管理');
  const card = page.getByTestId('task-card').filter({ hasText: '简单爱' });
  await card.waitFor();
  await card.getByRole('button', { name: /^取消任务/ }).click();
  await toast(page, '任务已取消');
  await eventually(async () => (await page.getByTestId('task-card').filter({ hasText: '简单爱' }).count()) === 0, 5000, 'gone from the active tab');
  // Retried, the order asks the service for a fresh link (the fake's own, which is fast).
  await page.getByRole('tab', { name: /全部任务/ }).click();
  const stopped = page.getByTestId('task-card').filter({ hasText: '简单爱' }).first();
  await stopped.getByRole('button', { name: /^重试/ }).click();
  await toast(page, '任务已重新加入下载队列');
  const retried = await eventually(async () => {
    const t = (await api.tasks()).find((x) => x.title === '简单爱' && x.status === 'completed');
    return t;
  }, 30000, 'retried task completed');
  assert(existsSync(retried.savePath), 'file in place');
});

test('clear finished records: they stay gone after the next poll', async () => {
  const page = await open(await newPage());
  await nav(page, '下载管理');
  await page.getByRole('tab', { name: /已完成/ }).click();
  await page.getByTestId('task-card').first().waitFor();
  await page.getByRole('button', { name: '清空记录' }).click();
  await page.getByText('暂无已完成的下载').waitFor();
  await sleep(2500);
  assertEqual(await page.getByTestId('task-card').count(), 0, 'still empty after polls');
  assertEqual((await api.tasks()).filter((t) => t.status === 'completed').length, 0, 'service dropped them');
  await page.getByRole('tab', { name: /全部任务/ }).click();
  await shot(page, 'queue-all-tasks');
});

test('playlist import by share link while the platform sends no cross-origin headers, and by preset', async () => {
  const page = await open(await newPage());
  await nav(page, '歌单批量导入');
  await page.getByTestId('playlist-input').locator('input').or(page.getByPlaceholder('粘贴歌单链接或歌单 ID...')).first()
    .fill('分享歌单 https://music.163.com/playlist?id=3778678&userid=123 (来自网易云音乐)');
  await page.getByRole('button', { name: /一键解析歌单/ }).click();
  const msg = await toast(page, '成功解析歌单！');
  const count = Number(/共获取到 (\d+) 首歌曲/.exec(msg)[1]);
  assert(count > 20, 'a playlist larger than one page');
  await page.getByText(`已解析 ${count} 首歌曲，已勾选 ${count} 首`).waitFor();
  assertEqual(await rows(page, 'playlist-table').count(), 20, 'rows per page');
  await shot(page, 'playlist');
  await page.getByText('说唱榜', { exact: true }).click();
  await toast(page, /成功解析歌单！共获取到 \d+ 首歌曲/);
  await page.locator('input[value="991319590"]').waitFor();
});

// ---- songs already in the download folder ----------------------------------------------------

const TAG = '[data-testid=downloaded-tag]';
// Names of the rows of a table that carry the "已下载" mark.
async function markedRows(page, testid) {
  return rows(page, testid).evaluateAll(
    (trs, tag) => trs.filter((tr) => tr.querySelector(tag)).map((tr) => tr.querySelector('b, .song-name')?.textContent ?? ''),
    TAG,
  );
}
async function hoverHint(page, rowLocator) {
  await rowLocator.locator(TAG).hover();
  const tip = page.locator('.ant-tooltip:not(.ant-tooltip-hidden) .ant-tooltip-inner').filter({ hasText: '已下载：' });
  await tip.waitFor();
  return (await tip.innerText()).trim();
}
async function hideHint(page) {
  await page.mouse.move(620, 10);
  await page.locator('.ant-tooltip:not(.ant-tooltip-hidden)').waitFor({ state: 'detached', timeout: 3000 }).catch(() => {});
}
async function builtinSource(page) {
  await nav(page, '偏好设置');
  await page.getByRole('button', { name: /恢复内置音源/ }).click();
  await toast(page, '已恢复内置Orvath音源');
}
async function pickFolder(page, dir) {
  await page.route('**/api/select-dir', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ selectedDir: dir }) }));
  await nav(page, '偏好设置');
  await page.getByRole('button', { name: /更改路径/ }).click();
  await toast(page, `已更改下载路径为: ${dir}`);
  await page.unroute('**/api/select-dir');
}

test('marks: a finished download is marked in its row, again after a new search, and follows the folder and naming rule', async () => {
  const page = await open(await newPage());
  await builtinSource(page);
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  const song = await findRow(page, '告白气球');
  assert(!existsSync(path.join(downloadDir(), '周杰伦 - 告白气球.mp3')), 'not downloaded before');
  await sleep(800); // the marks of this list have been asked for
  assertEqual(await song.locator(TAG).count(), 0, 'no mark before the download');
  const before = await api.tasks();
  await song.getByRole('button', { name: '下载 告白气球', exact: true }).click();
  await toast(page, '已添加任务: 告白气球');
  await eventually(async () => (await newTasks(before)).some((t) => t.status === 'completed'), 60000, 'completed');
  // The same list, without a new search: the completion brings the mark.
  await song.locator(TAG).waitFor({ timeout: 10000 });
  const hint = await hoverHint(page, song);
  assert(/^已下载：周杰伦 - 告白气球\.mp3\nMP3 约 \d+ kbps，[\d.]+ (KB|MB)$/.test(hint), `hint: ${hint}`);
  await shot(page, 'marks-search-after-download');
  await hideHint(page);

  await search(page, 'Jay');
  await (await findRow(page, '告白气球')).locator(TAG).waitFor({ timeout: 5000 });

  // Another folder holds nothing; back in the service's folder the mark returns.
  await pickFolder(page, path.join(env.homeDir, 'elsewhere'));
  await nav(page, '音乐搜索');
  await eventually(async () => (await page.locator(`[data-testid=results-table] ${TAG}`).count()) === 0, 5000, 'no marks elsewhere');
  await pickFolder(page, downloadDir());
  await nav(page, '音乐搜索');
  await (await findRow(page, '告白气球')).locator(TAG).waitFor({ timeout: 5000 });

  // Under the rule "{name}" the file would be 告白气球.mp3, which is not there.
  await nav(page, '偏好设置');
  await page.locator('.ant-select-selector').first().click();
  await page.getByText('仅歌曲名 (例: 我们的纪念.flac)').click();
  await nav(page, '音乐搜索');
  await eventually(async () => (await (await findRow(page, '告白气球')).locator(TAG).count()) === 0, 5000, 'no mark under another rule');
});

test('playlist: exactly the track in the folder is marked; with skipping on a batch leaves it out and a single download asks first', async () => {
  const present = path.join(downloadDir(), '李荣浩 - 麻雀.flac');
  mkdirSync(downloadDir(), { recursive: true });
  writeFileSync(present, Buffer.concat([Buffer.from('fLaC'), Buffer.alloc(2 * 1024 * 1024 - 4)]));
  const page = await open(await newPage());
  await builtinSource(page);
  await nav(page, '歌单批量导入');
  await page.getByText('网易云飙升榜', { exact: true }).click();
  await toast(page, '成功解析歌单！共获取到 4 首歌曲');
  await eventually(async () => JSON.stringify(await markedRows(page, 'playlist-table')) === '["麻雀"]', 5000, 'only 麻雀 marked');
  const hint = await hoverHint(page, row(page, '麻雀', 'playlist-table'));
  assertEqual(hint, '已下载：李荣浩 - 麻雀.flac\nFLAC 无损，2.00 MB', 'hint');
  await shot(page, 'marks-playlist');
  await hideHint(page);

  await nav(page, '偏好设置');
  const skip = page.getByRole('switch', { name: '跳过已下载的歌曲' });
  assertEqual(await skip.getAttribute('aria-checked'), 'false', 'off by default');
  await skip.click();
  await page.locator('[role=switch][aria-label="跳过已下载的歌曲"][aria-checked=true]').waitFor();
  await sleep(300); // the switch's own movement
  await shot(page, 'settings-skip-downloaded');
  await nav(page, '歌单批量导入');
  await fake.reset();
  const before = await api.tasks();
  await page.getByRole('button', { name: /一键加入下载队列 \(4 首\)/ }).click();
  await toast(page, '已开始逐一解析添加 3 首歌曲到下载队列...');
  await toast(page, '已跳过 1 首已下载的歌曲');
  const added = await eventually(async () => {
    const t = await newTasks(before);
    return t.length === 3 && t.every((x) => x.status === 'completed') && t;
  }, 60000, 'three tasks completed');
  assertEqual(added.map((t) => t.title).sort(), ['世间美好与你环环相扣', '少年', '错位时空'].sort(), 'the marked track left out');
  const asked = (await fake.requests()).filter((r) => r.target.includes('1407551413'));
  assertEqual(asked.length, 0, 'nothing asked of a platform for the skipped track');
  assert(statSync(present).size === 2 * 1024 * 1024, 'the present file is untouched');
  await eventually(async () => (await markedRows(page, 'playlist-table')).length === 4, 10000, 'all four marked after the downloads');
  await shot(page, 'marks-playlist-after-batch');

  // A single download of a marked song asks; cancelling does nothing, confirming downloads.
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  const song = await findRow(page, '告白气球');
  await song.locator(TAG).waitFor({ timeout: 5000 });
  const count = (await api.tasks()).length;
  await song.getByRole('button', { name: '下载 告白气球', exact: true }).click();
  const dialog = page.locator('.ant-modal-confirm');
  await dialog.locator('.ant-modal-confirm-title').filter({ hasText: '「告白气球」已在下载目录中，是否重新下载？' }).waitFor();
  await sleep(400); // the dialog's opening movement
  await shot(page, 'marks-confirm-redownload');
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await sleep(1000);
  assertEqual((await api.tasks()).length, count, 'no task after cancelling');
  await song.getByRole('button', { name: '下载 告白气球', exact: true }).click();
  await dialog.getByRole('button', { name: '重新下载' }).click();
  await toast(page, '已添加任务: 告白气球');
  await eventually(async () => (await api.tasks()).length === count + 1, 5000, 'one task after confirming');
});

// ---- accessibility ---------------------------------------------------------------------------

// A completed task's audio-check badge that opens the spectrogram, and the dialog it opened.
// The newest one: a download again of the same song replaces the file an older task wrote, and
// that task's spectrogram is then refused.
async function openAudioCheck(page) {
  const busy = ['pending', 'downloading', 'tagging'];
  await eventually(async () => (await api.tasks()).every((t) => !busy.includes(t.status)), 60000, 'downloads settled');
  await nav(page, '下载管理');
  await page.getByRole('tab', { name: /已完成/ }).click();
  const badge = page.locator('[data-testid=audio-check-badge][role=button]').last();
  await badge.waitFor({ timeout: 30000 });
  await badge.click();
  await spectrogramShown(page);
  return badge;
}
async function spectrogramShown(page) {
  const picture = page.getByTestId('spectrogram').locator('img');
  await eventually(() => picture.evaluate((img) => img.complete && img.naturalWidth === 1000), 15000, 'spectrogram shown');
  await sleep(400); // the dialog's opening movement
}
async function previewPlaying(page, name) {
  await nav(page, '音乐搜索');
  await search(page, 'Jay');
  await (await findRow(page, name)).getByRole('button', { name: `试听预览 ${name}`, exact: true }).click();
  await eventually(() => page.getByTestId('player-audio').evaluate((a) => a.currentTime > 0.2 && !a.paused), 15000, 'playback');
}

// Tab (or Shift+Tab) until the focused element passes `want`; fails after `max` presses.
async function tabTo(page, want, what, max = 250, key = 'Tab') {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(key);
    if (await page.evaluate(want)) return;
  }
  throw new Error(`${what}: not reached with ${max} presses of ${key}`);
}
// Back to the sider's menu with Shift+Tab, along it with the arrows, Enter on `caption`.
async function menuTo(page, caption) {
  await tabTo(page, () => Boolean(document.activeElement?.closest('.app-sider .ant-menu')), 'menu', 250, 'Shift+Tab');
  const on = () => page.evaluate((c) => {
    const el = document.activeElement;
    return el?.getAttribute('role') === 'menuitem' && el.textContent.includes(c);
  }, caption);
  // The menu moves its focus a frame after the key: each step is read once it has.
  for (const key of ['ArrowDown', 'ArrowUp']) {
    for (let i = 0; i < 5 && !(await on()); i++) {
      await page.keyboard.press(key);
      await sleep(150);
    }
  }
  assert(await on(), `menu item ${caption} focused: ${await focusedName(page)}`);
  await page.keyboard.press('Enter');
}
const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '');

test('keyboard only: search, a download from the quality menu, the audio check and back, the player by its shortcut', async () => {
  const page = await open(await newPage());
  // The first stop is the skip link, visible once it has the focus; it leads to the player.
  await page.keyboard.press('Tab');
  assertEqual(await focusedName(page), '跳到播放器', 'first stop');
  const link = await page.getByRole('link', { name: '跳到播放器' }).boundingBox();
  assert(link && link.y >= 0, 'the skip link shows when focused');
  await page.keyboard.press('Enter');
  assertEqual(await page.evaluate(() => document.activeElement?.id), 'player', 'the idle player has the focus');

  await tabTo(page, () => document.activeElement?.getAttribute('aria-label') === '搜索歌曲', 'search field');
  await page.keyboard.type('Jay');
  await page.keyboard.press('Enter');
  await rows(page).first().waitFor();
  const name = '夜曲';
  await row(page, name).waitFor();
  await tabTo(page, () => document.activeElement?.getAttribute('aria-label') === '选择音质下载 夜曲', 'quality menu button');
  const before = await api.tasks();
  await page.keyboard.press('ArrowDown');
  const menu = page.locator('.ant-dropdown:not(.ant-dropdown-hidden) [role=menu]');
  await menu.waitFor();
  await shot(page, 'keyboard-quality-menu');
  // The menu has the focus; down to its last entry, 128K, and pick it.
  const on128 = () => page.evaluate(() => (document.activeElement?.textContent ?? '').includes('128Kbps'));
  // Each press is given time to move the focus: a busy machine draws the menu late.
  for (let i = 0; i < 8 && !(await on128()); i++) {
    await page.keyboard.press('ArrowDown');
    await sleep(150);
  }
  assert(await on128(), '128K entry focused');
  await page.keyboard.press('Enter');
  await toast(page, `已添加任务: ${name}`);
  assertEqual(await focusedName(page), `选择音质下载 ${name}`, 'focus back on the menu button');
  const [task] = await eventually(async () => {
    const t = (await newTasks(before)).filter((x) => x.status === 'completed' && x.audioCheck?.state === 'done');
    return t.length === 1 && t;
  }, 60000, 'downloaded and checked');
  assertEqual(task.quality, '128k', 'the quality picked from the menu');

  // The 已下载 mark takes the focus and shows its hint.
  await tabTo(page, () => document.activeElement?.dataset.testid === 'downloaded-tag', 'downloaded mark', 250, 'Shift+Tab');
  await page.locator('.ant-tooltip:not(.ant-tooltip-hidden) .ant-tooltip-inner').filter({ hasText: '已下载：' }).waitFor();

  // To the queue by the menu, then the finished tab, then the task's audio check.
  await menuTo(page, '下载管理');
  // The tab list is one stop; the arrows move along it and Enter opens a tab.
  await tabTo(page, () => document.activeElement?.getAttribute('role') === 'tab', 'tab list');
  const onFinished = () => page.evaluate(() => /已完成/.test(document.activeElement?.textContent ?? ''));
  for (let i = 0; i < 3 && !(await onFinished()); i++) await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await page.getByRole('tab', { name: /已完成/, selected: true }).waitFor();
  await tabTo(page, () => document.activeElement?.dataset.testid === 'audio-check-badge' && document.activeElement.closest('[data-testid=task-card]')?.textContent.includes('夜曲'), 'audio-check badge');
  await page.keyboard.press('Enter');
  await spectrogramShown(page);
  await page.keyboard.press('Escape');
  await page.getByTestId('spectrogram').waitFor({ state: 'detached' });
  await eventually(() => page.evaluate(() => document.activeElement?.dataset.testid === 'audio-check-badge'), 3000, 'focus back on the badge');

  // The player: a preview started from its row, then the shortcut pauses and plays, but not
  // while the search field has the focus.
  await menuTo(page, '音乐搜索');
  await tabTo(page, () => document.activeElement?.getAttribute('aria-label') === '试听预览 夜曲', 'preview button');
  await page.keyboard.press('Enter');
  const audio = page.getByTestId('player-audio');
  await eventually(() => audio.evaluate((a) => a.currentTime > 0.2 && !a.paused), 15000, 'playback');
  await page.keyboard.press('Alt+KeyP');
  await eventually(() => audio.evaluate((a) => a.paused), 3000, 'paused by the shortcut');
  await page.keyboard.press('Alt+KeyP');
  await eventually(() => audio.evaluate((a) => !a.paused), 3000, 'playing again by the shortcut');
  await page.getByRole('textbox', { name: '搜索歌曲' }).focus();
  await page.keyboard.press('Alt+KeyP');
  await sleep(300);
  assert(!(await audio.evaluate((a) => a.paused)), 'the shortcut does nothing while typing');
});

// Each view as a user reaches it, in order; every one is checked once it is set up.
const VIEWS = [
  ['search', async (page) => {
    // A hint tag is a button for the keyboard: Space presses it, and the ring shows where it is.
    await page.getByRole('button', { name: '搜索 晴天' }).focus();
    await page.keyboard.press(' ');
    await eventually(async () => (await page.getByRole('textbox', { name: '搜索歌曲' }).inputValue()) === '晴天', 5000, 'Space searched');
    await rows(page).first().waitFor();
    await shot(page, 'keyboard-focus');
    await search(page, 'Jay');
    await rows(page).first().waitFor();
  }],
  ['playlist', async (page) => {
    await nav(page, '歌单批量导入');
    await page.getByRole('button', { name: '解析 说唱榜' }).click();
    await rows(page, 'playlist-table').first().waitFor();
  }],
  ...[/正在下载/, /已完成/, /全部任务/].map((tab) => [`downloads ${tab.source}`, async (page) => {
    await nav(page, '下载管理');
    await page.getByRole('tab', { name: tab }).click();
  }]),
  ['audio-check dialog', async (page) => {
    await openAudioCheck(page);
  }],
  ['settings', async (page) => {
    await page.keyboard.press('Escape');
    await nav(page, '偏好设置');
    await page.getByTestId('source-card').waitFor();
  }],
  ['player playing', async (page) => {
    await previewPlaying(page, '晴天');
  }],
];

test('every view passes axe-core at WCAG A and AA and names nothing in antd\'s English', async () => {
  const page = await open(await newPage());
  const found = [];
  for (const [where, arrange] of VIEWS) {
    await arrange(page);
    await sleep(400); // antd's entry movements end, so colours are measured as they settle
    // A toast on its way out is half transparent: measured after it has gone.
    await eventually(() => page.evaluate(() => !document.querySelector('.ant-message [class*="-leave"]')), 5000, 'toasts settled');
    for (const line of await axeViolations(page)) found.push(`${where}: ${line}`);
    for (const line of await englishNames(page)) found.push(`${where}: English name ${line}`);
  }
  assertEqual(found, [], 'axe-core violations and English names');
});

// The main views at 900×600 and at 200 % zoom (1280×800 at twice the pixels: 640×400 CSS
// pixels): nothing scrolls sideways, titles keep their room, the player's parts stay apart.
for (const [size, viewport, deviceScaleFactor] of [
  ['900x600', { width: 900, height: 600 }, 1],
  ['zoom200', { width: 640, height: 400 }, 2],
]) {
  test(`small window ${size}: no sideways scrolling, readable titles, a player in one piece`, async () => {
    const page = await open(await newPage({ viewport, deviceScaleFactor }));
    const wide = [];
    const look = async (view) => {
      await sleep(400);
      await shot(page, `${size}-${view}`);
      if (await scrollsSideways(page)) wide.push(view);
    };
    await previewPlaying(page, '晴天');
    const titles = await rows(page).evaluateAll((trs) => trs.map((tr) => tr.querySelector('.song-title-cell').getBoundingClientRect().width));
    assert(titles.length > 0 && titles.every((w) => w > 60), `title cells wider than 60 px: ${titles}`);
    const bar = page.getByTestId('player-bar');
    const parts = await bar.locator('.player-left, .player-center > *, .player-right > *').evaluateAll((els) =>
      els.map((el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, cls: el.className }; }));
    for (let i = 1; i < parts.length; i++) {
      assert(parts[i].left >= parts[i - 1].right - 1, `player parts overlap: ${JSON.stringify([parts[i - 1], parts[i]])}`);
    }
    assert(parts.at(-1).right <= viewport.width, 'the player ends inside the window');
    await look('search-playing');
    // A cut title shows whole while its row holds the keyboard's focus.
    const long = await findRow(page, '很长的歌名');
    const cut = () => long.locator('.song-name').evaluate((el) => el.scrollWidth > el.clientWidth + 1);
    assert(await cut(), 'the long title is cut at first');
    await long.getByRole('checkbox').focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    assert(!(await cut()), 'the focused row shows its whole title');
    await look('search-title-focused');
    await nav(page, '歌单批量导入');
    await page.getByRole('button', { name: '解析 说唱榜' }).click();
    await rows(page, 'playlist-table').first().waitFor();
    await look('playlist');
    await openAudioCheck(page);
    const fit = await page.getByTestId('spectrogram').locator('img').evaluate((img) => {
      const body = img.closest('.ant-modal-body').getBoundingClientRect();
      return img.getBoundingClientRect().right <= body.right + 1;
    });
    assert(fit, 'the spectrogram fits its dialog');
    await look('audio-check');
    await page.keyboard.press('Escape');
    await look('downloads');
    await nav(page, '偏好设置');
    await page.getByTestId('source-card').waitFor();
    await look('settings');
    await page.getByTestId('keyboard-help').scrollIntoViewIfNeeded();
    await look('settings-keys');
    assertEqual(wide, [], 'views that scroll sideways');
  });
}

test('a service that is down leaves a working page', async () => {
  const page = await newPage();
  await page.route('**/api/**', (route) => route.fulfill({ status: 500, body: 'garbage' }));
  await open(page);
  await search(page, 'Jay');
  // The page's own platform requests are refused too (no cross-origin headers): nothing found.
  await toast(page, '未找到相关歌曲，换个关键词或源试试看吧');
  await nav(page, '下载管理');
  await page.getByText('当前暂无正在下载的任务').waitFor();
  await nav(page, '偏好设置');
  await page.getByTestId('source-card').getByText('🔴 异常').waitFor();
  await shot(page, 'service-down');
});

test('bundle size', async () => {
  const dist = new URL('../../../frontend/dist/assets/', import.meta.url).pathname;
  let raw = 0;
  let gz = 0;
  for (const f of readdirSync(dist)) {
    const buf = readFileSync(path.join(dist, f));
    raw += statSync(path.join(dist, f)).size;
    gz += gzipSync(buf, { level: 9 }).length;
  }
  console.log(`     bundle: ${(raw / 1024).toFixed(0)} KiB, ${(gz / 1024).toFixed(0)} KiB gzip`);
});

await run();
