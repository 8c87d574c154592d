// Finding the backend, and starting it as the shell's sidecar when none answers. The handle
// and the boot latch live in page-global slots so that every caller on the page (the boot,
// the registration and account screens) shares one start: at most one sidecar per page load.
import { apiBase, apiFetch } from './api';
import { dlog } from './debuglog';
import { spawnSidecar as shellSpawn, type Child } from './shell';

export const SIDECAR = 'bin/lumarest-backend';

export interface BackendHandle {
  baseUrl: string;
}

declare global {
  var __lr_backend: BackendHandle | undefined;
  var __lr_booting: Promise<BackendHandle> | undefined;
  var __lr_child: Child | undefined;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function isHealthyDirectOnce(): Promise<boolean> {
  dlog('isHealthyDirectOnce: checking /health on 127.0.0.1');
  try {
    const res = await apiFetch('/health', { cache: 'no-store' });
    dlog(`isHealthyDirectOnce: got status ${res.status}`);
    return res.ok;
  } catch (e) {
    dlog(`isHealthyDirectOnce: error ${e instanceof Error ? e.message : String(e)}`);
    return false;
  }
}

export async function waitHealthyDirect(limitMs: number, intervalMs: number): Promise<boolean> {
  dlog(`waitHealthyDirect: waiting up to ${limitMs}ms`);
  const start = Date.now();
  for (;;) {
    if (await isHealthyDirectOnce()) {
      dlog('waitHealthyDirect: backend became healthy');
      return true;
    }
    if (Date.now() - start >= limitMs) break;
    await sleep(intervalMs);
    if (Date.now() - start >= limitMs) break;
  }
  dlog('waitHealthyDirect: timed out waiting for health');
  return false;
}

// The frame's own wait: quiet, one probe every intervalMs until limitMs have passed.
export async function waitHealthy(limitMs = 15000, intervalMs = 250): Promise<boolean> {
  const start = Date.now();
  for (;;) {
    try {
      const res = await apiFetch('/health', { cache: 'no-store' });
      if (res.ok) return true;
    } catch {
      // not up yet
    }
    if (Date.now() - start >= limitMs) return false;
    await sleep(intervalMs);
    if (Date.now() - start >= limitMs) return false;
  }
}

export async function spawnSidecar(args: string[]): Promise<Child> {
  dlog(`spawnSidecar: starting sidecar "${SIDECAR}" with args=${JSON.stringify(args)}`);
  const child = await shellSpawn(SIDECAR, args, {
    onStdout: (chunk) => dlog(`[backend-out] ${chunk}`),
    onStderr: (chunk) => dlog(`[backend-err] ${chunk}`),
  });
  dlog(`spawnSidecar: spawn() returned pid=${child.pid}`);
  globalThis.__lr_child = child;
  return child;
}

export async function startBackend(): Promise<BackendHandle> {
  dlog('startBackend: begin');
  const args: string[] = [];
  dlog(`startBackend: calling spawnSidecar with args=${JSON.stringify(args)}`);
  const child = await spawnSidecar(args);
  dlog(`startBackend: child pid set to ${child.pid}, waiting for health...`);
  // A backend that never answers still yields a handle: the screens show their own load
  // errors until it comes up.
  const ok = await waitHealthyDirect(20000, 200);
  dlog(`startBackend: waitHealthyDirect returned ok=${ok}`);
  const baseUrl = apiBase();
  dlog(`startBackend: success; baseUrl=${baseUrl}`);
  return { baseUrl };
}

export async function ensureBackend(): Promise<BackendHandle> {
  if (globalThis.__lr_backend) {
    dlog('ensureBackend: existing handle found, returning cached handle');
    return globalThis.__lr_backend;
  }
  if (globalThis.__lr_booting) {
    dlog('ensureBackend: boot already in progress, awaiting existing promise');
    return globalThis.__lr_booting;
  }
  dlog('ensureBackend: starting new boot sequence');
  // The latch is set before the first await so that callers arriving during the probe join
  // this start instead of beginning their own.
  const boot = (async () => {
    let starting = false;
    try {
      const healthy = await isHealthyDirectOnce();
      dlog(`ensureBackend: pre-check health => ${healthy}`);
      if (healthy) {
        const handle = { baseUrl: apiBase() };
        globalThis.__lr_backend = handle;
        dlog('ensureBackend: backend already healthy, returning handle');
        return handle;
      }
      starting = true;
      dlog('ensureBackend: backend not healthy, calling startBackend()');
      const handle = await startBackend();
      globalThis.__lr_backend = handle;
      dlog('ensureBackend: startBackend() resolved, caching handle');
      return handle;
    } finally {
      if (starting) dlog('ensureBackend: clearing __lr_booting latch');
      globalThis.__lr_booting = undefined;
    }
  })();
  globalThis.__lr_booting = boot;
  return boot;
}
