import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ensureBackend, waitHealthyDirect } from './backend';
import { runBoot } from './boot';
import { FakeBackend, FakeBridge } from './testing/fakes';

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 QtWebEngine/6.4.2';

let backend: FakeBackend;
let bridge: FakeBridge;

function resetPage(userAgent = LINUX_UA) {
  for (const slot of ['__lr_backend', '__lr_booting', '__lr_child', '__lr_debug_lines', '__LR_BACKEND_PORT__']) {
    delete (globalThis as Record<string, unknown>)[slot];
  }
  backend = new FakeBackend();
  bridge = new FakeBridge().install();
  vi.stubGlobal('fetch', backend.fetch);
  vi.stubGlobal('navigator', { userAgent });
}

beforeEach(() => resetPage());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete (globalThis as Record<string, unknown>).__lrShell;
});

describe('ensureBackend', () => {
  it('spawns one sidecar however many callers race, then answers the cached handle', async () => {
    let pid = 4000;
    bridge.handlers['process.spawn'] = (args) => {
      expect(args).toEqual({ program: 'bin/lumarest-backend', args: [] });
      setTimeout(() => (backend.healthy = true), 30);
      return { pid: ++pid };
    };
    const racing = Array.from({ length: 5 }, () => ensureBackend());
    await new Promise((r) => setTimeout(r, 5));
    racing.push(ensureBackend()); // joins while the start is in flight
    const handles = await Promise.all(racing);

    expect(bridge.callsOf('process.spawn')).toHaveLength(1);
    expect(new Set(handles.map((h) => h.baseUrl))).toEqual(new Set(['http://127.0.0.1:8001']));
    expect(globalThis.__lr_child?.pid).toBe(4001);
    expect(globalThis.__lr_booting).toBeUndefined();

    const probes = backend.count('/health');
    await ensureBackend();
    expect(backend.count('/health')).toBe(probes);
    expect(bridge.callsOf('process.spawn')).toHaveLength(1);
  });

  it('starts nothing when the backend already answers, and uses the port the shell gives', async () => {
    backend.healthy = true;
    globalThis.__LR_BACKEND_PORT__ = 18123;
    const urls: string[] = [];
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
      urls.push(String(input));
      return backend.fetch(input, init);
    });
    const handle = await ensureBackend();
    expect(handle.baseUrl).toBe('http://127.0.0.1:18123');
    expect(urls).toEqual(['http://127.0.0.1:18123/health']);
    expect(bridge.callsOf('process.spawn')).toHaveLength(0);
  });

  it('clears the latch after a failed spawn so that a later call tries again', async () => {
    let attempts = 0;
    bridge.handlers['process.spawn'] = () => {
      attempts++;
      if (attempts === 1) throw new Error('program not found');
      backend.healthy = true;
      return { pid: 77 };
    };
    await expect(ensureBackend()).rejects.toThrow('program not found');
    expect(globalThis.__lr_booting).toBeUndefined();
    await expect(ensureBackend()).resolves.toEqual({ baseUrl: 'http://127.0.0.1:8001' });
    expect(attempts).toBe(2);
  });
});

describe('waitHealthyDirect timing', () => {
  it.each([
    { name: 'never healthy', healthyAt: null, result: false, pendingAt: 19_900, doneBy: 20_001 },
    { name: 'healthy after 1 s', healthyAt: 1_000, result: true, pendingAt: 999, doneBy: 1_200 },
    { name: 'healthy at once', healthyAt: 0, result: true, pendingAt: null, doneBy: 0 },
  ])('$name', async ({ healthyAt, result, pendingAt, doneBy }) => {
    vi.useFakeTimers();
    if (healthyAt === 0) backend.healthy = true;
    else if (healthyAt !== null) setTimeout(() => (backend.healthy = true), healthyAt);
    let answer: boolean | undefined;
    const done = waitHealthyDirect(20_000, 200).then((v) => (answer = v));
    if (pendingAt !== null) {
      await vi.advanceTimersByTimeAsync(pendingAt);
      expect(answer).toBeUndefined();
    }
    await vi.advanceTimersByTimeAsync(doneBy - (pendingAt ?? 0));
    await done;
    expect(answer).toBe(result);
    if (healthyAt === null) {
      // one probe at the start and one after every 200 ms sleep
      expect(backend.count('/health')).toBeGreaterThanOrEqual(100);
      expect(backend.count('/health')).toBeLessThanOrEqual(102);
    }
  });
});

describe('boot sequence', () => {
  async function boot() {
    const fatal: string[] = [];
    await runBoot({ tornDown: () => false, onFatal: (t) => fatal.push(t) });
    return fatal;
  }

  it('with a running backend: Boot lines in order, no spawn, app_ready once', async () => {
    backend.healthy = true;
    backend.me = { user_id: 'u1', email: '  ana@example.com ', registered: true };
    expect(await boot()).toEqual([]);
    expect(bridge.debugLines).toEqual([
      'Boot: effect mounted, starting backend sequence',
      'Boot: getUserMe ok, userId=ana@example.com',
      'Boot: calling ensureBackend(...)',
      'Boot: ensureBackend resolved',
      'Boot: finishing up',
      'Boot: ready=true set',
    ]);
    expect(bridge.callsOf('invoke', 'app_ready')).toHaveLength(1);
    expect(bridge.callsOf('process.spawn')).toHaveLength(0);
  });

  it.each([
    { ua: LINUX_UA, family: false },
    { ua: MAC_UA, family: true },
    { ua: 'Something with mAc inside', family: true },
  ])('user agent "$ua" sends the ensureBackend family: $family', async ({ ua, family }) => {
    resetPage(ua);
    bridge.handlers['process.spawn'] = () => {
      backend.healthy = true;
      return { pid: 9 };
    };
    await boot();
    const bootLines = bridge.debugLines.filter((l) => l.startsWith('Boot: '));
    const others = bridge.debugLines.filter((l) => !l.startsWith('Boot: '));
    expect(bootLines[0]).toBe('Boot: effect mounted, starting backend sequence');
    expect(bootLines).toContain('Boot: getUserMe failed: Failed to fetch');
    if (!family) {
      expect(others).toEqual([]);
      return;
    }
    for (const l of others) expect(l).toMatch(/^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] /);
    const text = others.map((l) => l.replace(/^\[[^\]]+\] /, ''));
    expect(text.slice(0, 5)).toEqual([
      'ensureBackend: starting new boot sequence',
      'isHealthyDirectOnce: checking /health on 127.0.0.1',
      'isHealthyDirectOnce: error Failed to fetch',
      'ensureBackend: pre-check health => false',
      'ensureBackend: backend not healthy, calling startBackend()',
    ]);
    expect(text).toContain('spawnSidecar: starting sidecar "bin/lumarest-backend" with args=[]');
    expect(text).toContain('spawnSidecar: spawn() returned pid=9');
    expect(text).toContain('startBackend: child pid set to 9, waiting for health...');
    expect(text.slice(-4)).toEqual([
      'startBackend: waitHealthyDirect returned ok=true',
      'startBackend: success; baseUrl=http://127.0.0.1:8001',
      'ensureBackend: startBackend() resolved, caching handle',
      'ensureBackend: clearing __lr_booting latch',
    ]);
  });

  it('forwards the sidecar output to the log with its prefixes', async () => {
    resetPage(MAC_UA);
    bridge.handlers['process.spawn'] = () => {
      setTimeout(() => {
        bridge.childOutput.fire(31, 'stdout', 'serving on 8001');
        bridge.childOutput.fire(31, 'stderr', 'warning: x');
        backend.healthy = true;
      }, 10);
      return { pid: 31 };
    };
    await boot();
    const text = bridge.debugLines.map((l) => l.replace(/^\[[^\]]+\] /, ''));
    expect(text).toContain('[backend-out] serving on 8001');
    expect(text).toContain('[backend-err] warning: x');
  });

  it('a spawn failure replaces the page and skips app_ready', async () => {
    bridge.handlers['process.spawn'] = () => {
      throw new Error('sidecar not permitted');
    };
    expect(await boot()).toEqual(['Backend failed to start: sidecar not permitted']);
    expect(bridge.callsOf('invoke', 'app_ready')).toHaveLength(0);
    expect(bridge.debugLines.at(-1)).toMatch(/^Boot: ERROR Error: sidecar not permitted/);
  });

  it('an app_ready failure is only logged', async () => {
    backend.healthy = true;
    const plain = bridge.handlers.invoke;
    bridge.handlers.invoke = (a) => {
      if (a.cmd === 'app_ready') throw new Error('menu failed');
      return plain(a);
    };
    expect(await boot()).toEqual([]);
    expect(bridge.debugLines.at(-1)).toBe('Boot: app_ready invoke failed: menu failed');
  });

  it('sends no app_ready once the page is torn down', async () => {
    backend.healthy = true;
    await runBoot({ tornDown: () => true, onFatal: () => {} });
    expect(bridge.callsOf('invoke', 'app_ready')).toHaveLength(0);
    expect(bridge.debugLines).not.toContain('Boot: ready=true set');
  });
});
