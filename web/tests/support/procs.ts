// Processes the browser and shell tests need: devcloud, backend, Xvfb, a tray host and the
// shell itself, each on free loopback ports and throwaway folders, stopped by the test.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export const BIN_DIR = resolve(process.env.LR_BIN_DIR ?? join(here, '../../../build/bin'));
export const WEB_DIST = resolve(process.env.LR_WEB_DIST ?? join(here, '../../../build/web-dist'));

export function tempDir(prefix = 'lr-web-'): { path: string; remove: () => void } {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

export function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      srv.close(() => res(port));
    });
  });
}

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function waitFor<T>(what: string, probe: () => Promise<T | undefined | null | false> | T | undefined | null | false, ms = 20_000, every = 100): Promise<T> {
  const deadline = Date.now() + ms;
  let last: unknown;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v as T;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
    await sleep(every);
  }
}

export interface Proc {
  child: ChildProcess;
  output: () => string;
  exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  // The exit, or an error naming the process when it does not come within ms.
  exit: (ms?: number) => Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  stop: (signal?: NodeJS.Signals) => Promise<void>;
}

function track(child: ChildProcess): Proc {
  let out = '';
  child.stdout?.on('data', (d) => (out += d.toString()));
  child.stderr?.on('data', (d) => (out += d.toString()));
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((r) =>
    child.once('exit', (code, signal) => r({ code, signal })),
  );
  let done = false;
  exited.then(() => (done = true));
  return {
    child,
    output: () => out,
    exited,
    exit: (ms = 20_000) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(`still running after ${ms} ms: ${child.spawnfile}\n${out.slice(-3000)}`)), ms);
      });
      return Promise.race([exited, late]).finally(() => clearTimeout(timer));
    },
    stop: async (signal = 'SIGTERM') => {
      if (done) return;
      child.kill(signal);
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    },
  };
}

export function run(program: string, args: string[], env: NodeJS.ProcessEnv = {}, extraFds = 0): Proc {
  const stdio: ('pipe' | 'ignore')[] = ['ignore', 'pipe', 'pipe'];
  for (let i = 0; i < extraFds; i++) stdio.push('pipe');
  return track(spawn(program, args, { env: { ...process.env, ...env }, stdio }));
}

export async function httpOk(url: string): Promise<boolean> {
  try {
    const r = await fetch(url, { cache: 'no-store' });
    return r.ok;
  } catch {
    return false;
  }
}

export interface Devcloud extends Proc {
  url: string;
}

export async function startDevcloud(dataDir: string): Promise<Devcloud> {
  const p = run(join(BIN_DIR, 'lumarest-devcloud'), ['--port', '0', '--data', dataDir]);
  const url = await waitFor('devcloud', () => {
    const m = p.output().match(/^(http:\/\/127\.0\.0\.1:\d+)/m);
    return m ? m[1] : undefined;
  });
  return { ...p, url };
}

// The environment under which a backend (ours or the shell's sidecar) runs in a test: its own
// HOME, lock folder and port, the devcloud as admin server and storage.
export function backendEnv(home: string, port: number, devcloudUrl: string): NodeJS.ProcessEnv {
  return {
    HOME: home,
    TMPDIR: home,
    LR_BACKEND_PORT: String(port),
    LR_ADMIN_BASE_URL: devcloudUrl,
    B2_ENDPOINT: devcloudUrl,
    B2_REGION: 'us-east-005',
    B2_BUCKET: 'lumarest-dev',
    B2_KEY_ID: 'devcloud-key-id',
    B2_APP_KEY: 'devcloud-secret-key',
  };
}

export async function startBackend(env: NodeJS.ProcessEnv): Promise<Proc> {
  const p = run(join(BIN_DIR, 'lumarest-backend'), [], { ...env, LR_DISABLE_WATCHDOG: '1' });
  await waitFor('backend /health', async () => {
    if (p.child.exitCode !== null) throw new Error(`backend exited: ${p.output()}`);
    return httpOk(`http://127.0.0.1:${env.LR_BACKEND_PORT}/health`);
  });
  return p;
}

// A virtual display; answers its name (":N").
export async function startXvfb(): Promise<Proc & { display: string }> {
  const p = run('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {}, 1);
  let buf = '';
  const fd3 = p.child.stdio[3] as NodeJS.ReadableStream;
  fd3.on('data', (d) => (buf += d.toString()));
  const n = await waitFor('Xvfb display', () => (/^\d+\n/.test(buf) ? buf.trim() : undefined), 10_000);
  return { ...p, display: `:${n}` };
}

// Debian's trayer: a status area on the display, so that the shell gets its tray icon.
export async function startTrayer(display: string): Promise<Proc> {
  const p = run('trayer', ['--SetDockType', 'true', '--expand', 'false', '--width', '20', '--widthtype', 'request'], { DISPLAY: display });
  await sleep(500);
  return p;
}

export const SHELL_BIN = join(BIN_DIR, 'lumarest-app-testhooks');

export interface Shell extends Proc {
  devtools: number;
}

export async function startShell(opts: { display: string; env: NodeJS.ProcessEnv; args?: string[] }): Promise<Shell> {
  const devtools = await freePort();
  const p = run(SHELL_BIN, opts.args ?? [], {
    ...opts.env,
    DISPLAY: opts.display,
    QT_QPA_PLATFORM: 'xcb',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
  });
  return { ...p, devtools };
}

export function readText(path: string): string | null {
  return existsSync(path) ? readFileSync(path, 'utf8') : null;
}

// Processes whose parent is `pid` (from /proc), for counting what a shell spawned.
export function childrenOf(pid: number): { pid: number; cmd: string }[] {
  const out: { pid: number; cmd: string }[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== pid) continue;
      const cmd = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ').trim();
      out.push({ pid: Number(entry), cmd });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

export function processAlive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}
