/// <reference types="node" />
// The page's reply types (../types) against what the built service really answers: the program
// runs headless against the fake platforms, every route the page reads JSON from is asked with
// a valid request, and each answer is written into a TypeScript file as a literal of the type
// the page decodes it as. The compiler then refuses a member the type lacks (object literals
// get excess-property checks, nested ones too), a member the type requires and the answer
// lacks, and a member of another type. The shipped page carries none of this.
//
// Not asked: /api/resolve and /api/probe-audio (the probe connects only to public addresses,
// so a loopback fake gives refusals only; the browser suite covers them in a network
// namespace), /api/source-request (its body is the target's), /api/spectrogram (a picture),
// /api/source-script (the script text; POST and DELETE are read by status only) and
// /api/open-folder (its answer is ignored, and asking it would open a file manager).
//
// Without the built program (build/yorvi-downloader, build/fake-platforms) or ffmpeg the
// service part is skipped, unless YORVI_REPLY_CHECK=required makes that a failure.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
const TYPES_MODULE = fileURLToPath(new URL('../types', import.meta.url));
const BIN = process.env.YORVI_BIN ?? path.join(ROOT, 'build/yorvi-downloader');
const FAKE = process.env.YORVI_FAKE_PLATFORMS ?? path.join(ROOT, 'build/fake-platforms');
const FIXTURES = path.join(ROOT, 'tests/fixtures/platforms');
const SCRIPT = path.join(ROOT, 'tests/e2e/browser/builtin-source.js');

// One answer and the type the page reads it as ("TaskInfo[]" for a list).
interface Answer {
  route: string;
  type: string;
  body: unknown;
}

const COMPILER_OPTIONS: ts.CompilerOptions = {
  strict: true,
  noEmit: true,
  target: ts.ScriptTarget.ES2020,
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  skipLibCheck: true,
  types: [],
  lib: ['lib.es2020.d.ts'],
};

// The compiler's complaints about the answers as their types, one line each naming the route
// and the offending line of the answer; none when every answer fits.
function typeErrors(answers: readonly Answer[], dir: string): string[] {
  const names = [...new Set(answers.map((a) => a.type.replace(/\[\]$/, '')))];
  const lines = [`import type { ${names.join(', ')} } from ${JSON.stringify(TYPES_MODULE)};`];
  const owner = [''];
  answers.forEach((a, i) => {
    const text = `export const answer${i}: ${a.type} = ${JSON.stringify(a.body, null, 2)};`;
    for (const line of text.split('\n')) {
      lines.push(line);
      owner.push(`${a.route} as ${a.type}`);
    }
  });
  const file = path.join(dir, 'answers.ts');
  writeFileSync(file, lines.join('\n'));
  const program = ts.createProgram([file], COMPILER_OPTIONS);
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const text = ts.flattenDiagnosticMessageText(d.messageText, ' ');
    if (!d.file || d.start === undefined) return text;
    const { line } = d.file.getLineAndCharacterOfPosition(d.start);
    if (path.resolve(d.file.fileName) !== file) return `${d.file.fileName}:${line + 1}: ${text}`;
    return `${owner[line]}: ${lines[line].trim()}: ${text}`;
  });
}

function withTempDir<T>(fn: (dir: string) => T): T {
  const dir = mkdtempSync(path.join(tmpdir(), 'yorvi-replies-'));
  try {
    return fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('the reply check', () => {
  const task = {
    id: 't',
    title: 'a',
    singer: 'b',
    album: '',
    quality: '320k',
    format: 'mp3',
    coverUrl: '',
    savePath: '/m/b - a.mp3',
    status: 'completed',
    progress: 100,
    downloadedBytes: 1,
    totalBytes: 1,
    speed: '',
    createdAt: 1765850000000,
  };

  it('takes answers that fit their types', () => {
    const answers: Answer[] = [
      {
        route: 'tasks',
        type: 'TaskInfo[]',
        body: [
          task,
          { ...task, audioCheck: { state: 'pending' } },
          { ...task, warning: '标签未能写入' },
          { ...task, status: 'error', errorMsg: '连接超时', errorCode: 'network' },
        ],
      },
      { route: 'search', type: 'SearchResponse', body: { list: null, total: 0 } },
    ];
    expect(withTempDir((dir) => typeErrors(answers, dir))).toEqual([]);
  });

  it.each([
    ['a member the type lacks, deep in a list', [{ ...task, audioCheck: { state: 'done', gain: 3 } }], 'gain'],
    ['a member of another type', [{ ...task, createdAt: '2025-12-16' }], 'createdAt'],
    ['a required member missing', [{ ...task, createdAt: undefined }], 'createdAt'],
    ['a value outside a union', [{ ...task, audioCheck: { state: 'queued' } }], 'queued'],
  ])('refuses %s', (_, body, word) => {
    const errors = withTempDir((dir) => typeErrors([{ route: 'GET /api/tasks', type: 'TaskInfo[]', body }], dir));
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatch(/^GET \/api\/tasks as TaskInfo\[\]: /);
    expect(errors[0]).toContain(word);
  });
});

// ---- the real service -------------------------------------------------------------------------

function missingParts(): string[] {
  const shown = (f: string) => (f.startsWith(ROOT) ? path.relative(ROOT, f) : f);
  const missing = [BIN, FAKE].filter((f) => !existsSync(f)).map(shown);
  if (spawnSync('ffmpeg', ['-version'], { stdio: 'ignore' }).status !== 0) missing.push('ffmpeg');
  return missing;
}

const missing = missingParts();
const required = process.env.YORVI_REPLY_CHECK === 'required';
const skipReason =
  missing.length > 0 && !required ? ` (skipped: ${missing.join(', ')} not found; run scripts/build)` : '';

const children: ChildProcess[] = [];

// Starts a program and resolves with the first match of `ready` in its standard output.
function start(cmd: string, args: string[], env: NodeJS.ProcessEnv, cwd: string, ready: RegExp): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start: ${err.slice(-2000)}`)), 15000);
    child.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString('utf8');
      const m = ready.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr!.on('data', (chunk: Buffer) => (err += chunk.toString('utf8')));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${cmd} ended (${code}): ${err.slice(-2000)}`));
    });
  });
}

function ffmpeg(args: string[]) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr}`);
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe.skipIf(skipReason !== '')(`answers of the real service${skipReason}`, () => {
  let work = '';
  let base = '';
  const answers: Answer[] = [];

  async function ask(type: string, route: string, body?: unknown): Promise<unknown> {
    const [method, target] = route.split(' ');
    const res = await fetch(base + target, {
      method,
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${route}: ${res.status} ${text}`);
    const value: unknown = JSON.parse(text);
    answers.push({ route, type, body: value });
    return value;
  }

  beforeAll(async () => {
    if (missing.length > 0) throw new Error(`needed for the reply check: ${missing.join(', ')}`);
    work = mkdtempSync(path.join(tmpdir(), 'yorvi-service-'));
    for (const dir of ['audio', 'app', 'home', 'music']) mkdirSync(path.join(work, dir));
    // Long enough for the audio check to decode windows of it, short enough to make at once.
    const audio = (name: string) => path.join(work, 'audio', name);
    ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=8', '-c:a', 'libmp3lame', '-b:a', '128k', audio('song.mp3')]);
    ffmpeg(['-f', 'lavfi', '-i', 'anoisesrc=d=4:c=pink:r=44100', '-c:a', 'flac', audio('song.flac')]);
    copyFileSync(SCRIPT, path.join(work, 'app', 'OrvathSVIP音源v1.3.0.protected.js'));

    const fakeArgs = ['-port', '0', '-fixtures', FIXTURES, '-audio', path.join(work, 'audio')];
    const fake = await start(FAKE, fakeArgs, process.env, work, /fake platforms on (http:\/\/\S+)/);
    // No desktop: the folder dialog answers at once with nothing chosen.
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: path.join(work, 'home'),
      YORVI_HOST_ALL: fake,
      YORVI_RETRY_BACKOFF_MS: '50',
    };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_DATA_HOME']) delete env[name];
    base = await start(BIN, ['-headless', '-port', '0'], env, path.join(work, 'app'), /服务已启动: (http:\/\/\S+)/);

    await ask('AppConfig', 'GET /api/config');
    await ask('PlatformHosts', 'GET /api/platform-hosts');
    for (const source of ['all', 'kw', 'kg', 'wy', 'tx']) {
      await ask('SearchResponse', `GET /api/search?keyword=Jay&source=${source}&page=1&pagesize=40`);
    }
    await ask('SearchResponse', 'GET /api/search?keyword=Nothing_Here&source=kw&page=1&pagesize=40');
    await ask('LyricReply', 'GET /api/lyric?source=kw&songmid=3001&title=Jay&singer=');
    await ask('LyricReply', 'GET /api/lyric?source=tx&songmid=REFUSEDEMPTY&title=&singer=');
    // 88888888 holds a track without a name and an id past 2^53.
    for (const id of ['3778678', '88888888']) await ask('PlaylistResponse', `GET /api/playlist?id=${id}`);
    await ask('ConcurrencyReply', 'POST /api/concurrency', { maxConcurrent: 2 });
    await ask('ConcurrencyReply', 'GET /api/concurrency');

    const order = (fileName: string, file: string, format: string, checkAudio: boolean) => ({
      taskId: `task_${fileName}`,
      url: `${fake}/${file}`,
      title: fileName,
      singer: '歌手',
      album: '专辑',
      quality: format === 'flac' ? 'flac' : '128k',
      // An order that fell back from FLAC says so.
      requestedQuality: 'flac',
      format,
      coverUrl: '',
      lyric: '',
      saveDir: path.join(work, 'music'),
      fileName,
      embedCover: false,
      embedLyrics: false,
      saveLrcFile: false,
      source: '',
      songmid: '',
      checkAudio,
    });
    const orders = [
      order('checked-mp3', 'audio/song.mp3', 'mp3', true),
      order('checked-flac', 'audio/song.flac', 'flac', true),
      order('unchecked', 'audio/song.mp3', 'mp3', false),
      order('missing', 'audio/no-such-file.mp3', 'mp3', true),
    ];
    const ids: string[] = [];
    for (const o of orders) ids.push(((await ask('TaskInfo', 'POST /api/download', o)) as { id: string }).id);
    await ask('TaskInfo[]', 'GET /api/tasks'); // while they run

    // Until every task has ended and every check is done; one answer with a check still
    // running is kept as well.
    type Listed = { id: string; status: string; audioCheck?: { state: string } };
    let sawPending = false;
    for (let waited = 0; ; waited += 100) {
      const res = await fetch(`${base}/api/tasks`);
      const list = JSON.parse(await res.text()) as Listed[];
      const pending = list.some((t) => t.audioCheck?.state === 'pending');
      if (pending && !sawPending) {
        sawPending = true;
        answers.push({ route: 'GET /api/tasks', type: 'TaskInfo[]', body: list });
      }
      if (!pending && list.every((t) => t.status === 'completed' || t.status === 'error')) break;
      if (waited > 30000) throw new Error(`tasks did not settle: ${JSON.stringify(list)}`);
      await sleep(100);
    }
    const final = (await ask('TaskInfo[]', 'GET /api/tasks')) as Listed[];
    const byId = new Map(final.map((t) => [t.id, t]));
    const states = ids.map((id) => `${byId.get(id)?.status}/${byId.get(id)?.audioCheck?.state ?? '-'}`);
    expect(states).toEqual(['completed/done', 'completed/done', 'completed/-', 'error/-']);

    await ask('TaskActionReply', 'POST /api/cancel-task', { id: ids[0] });
    await ask('ExistingFilesReply', 'POST /api/existing-files', {
      saveDir: path.join(work, 'music'),
      names: ['checked-mp3', 'checked-flac', 'missing'],
    });
    await ask('SelectDirReply', 'POST /api/select-dir');
    await ask('TaskActionReply', 'POST /api/retry-task', { id: ids[3] });
    await ask('ClearTasksReply', 'POST /api/clear-tasks');
  }, 60000);

  afterAll(() => {
    for (const child of children) child.kill('SIGKILL');
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('answers every route in the shapes the page declares', () => {
    expect(answers.length).toBeGreaterThan(20);
    expect(withTempDir((dir) => typeErrors(answers, dir))).toEqual([]);
  });
});
