import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { fakeBridgeScript, launchBrowser, ORIGIN, screenOf, servePages } from '../support/browser';
import { backendEnv, freePort, startBackend, startDevcloud, tempDir, waitFor, type Devcloud, type Proc } from '../support/procs';

let browser: Browser;
let cloudDir: ReturnType<typeof tempDir>;
let cloud: Devcloud;

beforeAll(async () => {
  cloudDir = tempDir('lr-cloud-');
  cloud = await startDevcloud(cloudDir.path);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await cloud?.stop();
  cloudDir?.remove();
});

let home: ReturnType<typeof tempDir>;
let backend: Proc | undefined;
let port: number;
let page: Page;

async function startWithIdentity(identity: object | null): Promise<void> {
  if (identity) {
    mkdirSync(join(home.path, '.lumarest'), { recursive: true });
    writeFileSync(join(home.path, '.lumarest', 'identity.json'), JSON.stringify(identity));
  }
  backend = await startBackend(backendEnv(home.path, port, cloud.url));
}

async function open(withBridge: boolean): Promise<void> {
  page = await browser.newPage();
  await servePages(page);
  if (withBridge) await page.addInitScript(fakeBridgeScript(port));
  else await page.addInitScript(`window.__LR_BACKEND_PORT__ = ${port};`);
  await page.goto(`${ORIGIN}/`);
}

// A "nav" event from the shell, as its menu sends one.
async function nav(payload: unknown): Promise<void> {
  await page.evaluate((p) => (window as unknown as { __fire: (n: string, p: unknown) => void }).__fire('nav', p), payload);
}

// Leaves the first screen for the queue, then asks for registration: where that leads
// depends on whether the identity check found a signed-in user.
async function registrationFromQueueShows(expected: string): Promise<void> {
  await nav('queue');
  await waitFor('queue', async () => (await screenOf(page)) === 'queue');
  await nav('registration');
  await waitFor(`${expected} on nav registration`, async () => (await screenOf(page)) === expected);
}

async function calls(): Promise<{ method: string; args: Record<string, unknown> }[]> {
  return page.evaluate(() => (window as unknown as { __calls: never[] }).__calls);
}

beforeEach(async () => {
  home = tempDir('lr-home-');
  port = await freePort();
});

afterEach(async () => {
  await page?.close();
  await backend?.stop();
  backend = undefined;
  home.remove();
});

describe('the built interface against a real backend', () => {
  it('boots: finds the running backend, starts nothing, calls app_ready, shows registration', async () => {
    await startWithIdentity(null);
    await open(true);
    expect(await page.title()).toBe('Lumarest 1.0');
    await waitFor('app_ready', async () => (await calls()).some((c) => c.method === 'invoke' && c.args.cmd === 'app_ready'));
    const all = await calls();
    expect(all.filter((c) => c.method === 'process.spawn')).toEqual([]);
    const lines = all.filter((c) => c.args.cmd === 'lr_debug_log').map((c) => (c.args.args as { line: string }).line);
    expect(lines).toEqual([
      'Boot: effect mounted, starting backend sequence',
      'Boot: getUserMe ok, userId=<none>',
      'Boot: calling ensureBackend(...)',
      'Boot: ensureBackend resolved',
      'Boot: finishing up',
      'Boot: ready=true set',
    ]);
    expect(await screenOf(page)).toBe('registration');
  });

  it('switches screens on nav events and ignores payloads that are not screens', async () => {
    await startWithIdentity(null);
    await open(true);
    await waitFor('identity check', async () => (await page.locator('[data-identity]').getAttribute('data-identity')) !== 'pending');
    const steps: [unknown, string][] = [
      ['watches', 'watches'],
      ['quit', 'watches'],
      ['open', 'watches'],
      ['restore', 'restore'],
      ['Queue', 'restore'],
      [7, 'restore'],
      ['registration', 'registration'],
      ['about', 'about'],
    ];
    for (const [payload, want] of steps) {
      await nav(payload);
      await waitFor(`screen ${want} after ${String(payload)}`, async () => (await screenOf(page)) === want, 3000, 50);
    }
  });

  it('a registered identity with an e-mail is signed in: the frame moves to account, and nav registration shows account', async () => {
    await startWithIdentity({ user_id: '42', email: ' ana@example.com ', registered: true });
    await open(true);
    await waitFor('account after the identity check', async () => (await screenOf(page)) === 'account');
    expect(await page.locator('[data-identity]').getAttribute('data-identity')).toBe('checked');
    await waitFor('app_ready', async () => (await calls()).some((c) => c.args.cmd === 'app_ready'));
    const lines = (await calls()).filter((c) => c.args.cmd === 'lr_debug_log').map((c) => (c.args.args as { line: string }).line);
    expect(lines[1]).toBe('Boot: getUserMe ok, userId=ana@example.com');
    await registrationFromQueueShows('account');
  });

  it('opens the developer tools on Control or Command with Shift and I, and on nothing less', async () => {
    await startWithIdentity(null);
    await open(true);
    await waitFor('frame', async () => (await screenOf(page)) === 'registration');
    const devtools = async () => (await calls()).filter((c) => c.method === 'window.devtools').length;
    for (const keys of ['Control+I', 'Shift+I', 'Control+Shift+J']) await page.keyboard.press(keys);
    await page.waitForTimeout(200);
    expect(await devtools()).toBe(0);
    await page.keyboard.press('Control+Shift+I');
    await waitFor('devtools on Control+Shift+I', async () => (await devtools()) === 1);
    await page.keyboard.press('Meta+Shift+i');
    await waitFor('devtools on Command+Shift+I', async () => (await devtools()) === 2);
  });

  it('an identity without e-mail is not signed in', async () => {
    await startWithIdentity({ user_id: '42', email: '', registered: true });
    await open(true);
    await waitFor('app_ready', async () => (await calls()).some((c) => c.args.cmd === 'app_ready'));
    await waitFor('identity check', async () => (await page.locator('[data-identity]').getAttribute('data-identity')) !== 'pending');
    await registrationFromQueueShows('registration');
  });

  it('runs in a plain browser without the shell: its own screen list instead of the menu', async () => {
    await startWithIdentity(null);
    await open(false);
    await waitFor('frame', async () => (await screenOf(page)) === 'registration');
    await waitFor('identity check', async () => (await page.locator('[data-identity]').getAttribute('data-identity')) !== 'pending');
    await page.getByRole('button', { name: 'Queue' }).click();
    await waitFor('queue', async () => (await screenOf(page)) === 'queue');
  });
});
