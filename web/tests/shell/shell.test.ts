// The real lumarest-app (its test build, which adds window.__lrTest and records the URL
// opener) under Xvfb, driven over its remote-debugging port.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { attach, call, CLOSE_MAIN, IDENTITY, mainPage, SCREEN, STATE, trigger, type PageClient, type ShellState } from '../support/cdp';
import {
  backendEnv,
  childrenOf,
  freePort,
  httpOk,
  processAlive,
  sleep,
  startBackend,
  startDevcloud,
  startShell,
  startTrayer,
  startXvfb,
  tempDir,
  waitFor,
  type Devcloud,
  type Proc,
  type Shell,
} from '../support/procs';

let xvfb: Proc & { display: string };
let cloudDir: ReturnType<typeof tempDir>;
let cloud: Devcloud;
const cleanup: (() => Promise<void> | void)[] = [];

beforeAll(async () => {
  xvfb = await startXvfb();
  cloudDir = tempDir('lr-cloud-');
  cloud = await startDevcloud(cloudDir.path);
});

afterAll(async () => {
  await cloud?.stop();
  cloudDir?.remove();
  await xvfb?.stop();
});

afterEach(async () => {
  for (const fn of cleanup.splice(0).reverse()) await fn();
});

function home(identity?: object): { path: string } {
  const h = tempDir('lr-home-');
  cleanup.push(() => h.remove());
  if (identity) {
    mkdirSync(join(h.path, '.lumarest'), { recursive: true });
    writeFileSync(join(h.path, '.lumarest', 'identity.json'), JSON.stringify(identity));
  }
  return h;
}

async function launch(env: NodeJS.ProcessEnv, args: string[] = []): Promise<{ shell: Shell; page: PageClient }> {
  const shell = await startShell({ display: xvfb.display, env, args });
  cleanup.push(() => shell.stop('SIGKILL'));
  const page = await attach(shell.devtools, mainPage, `main page of the shell\n${shell.output()}`);
  cleanup.push(() => page.close().catch(() => {}));
  return { shell, page };
}

const state = (page: PageClient) => page.eval<ShellState>(STATE);

async function until(page: PageClient, what: string, test: (s: ShellState) => boolean, ms = 30_000): Promise<ShellState> {
  return waitFor(what, async () => {
    const s = await state(page);
    return test(s) ? s : undefined;
  }, ms, 150);
}

function backendChildren(shell: Shell) {
  return childrenOf(shell.child.pid!).filter((c) => c.cmd.includes('lumarest-backend'));
}

describe('lumarest-app with a status area', () => {
  let trayer: Proc;
  beforeAll(async () => {
    trayer = await startTrayer(xvfb.display);
  });
  afterAll(async () => {
    await trayer?.stop();
  });

  it('spawns one backend, shows registration even with -m, hides on close, quits from the tray leaving no backend', async () => {
    const h = home();
    const port = await freePort();
    const { shell, page } = await launch(backendEnv(h.path, port, cloud.url), ['-m']);

    const ready = await until(page, 'splash closed and main shown', (s) => !s.splashOpen && s.mainVisible);
    expect(ready.trayAvailable).toBe(true);
    expect(ready.trayVisible).toBe(true);
    expect(ready.trayMenu.map((i) => [i.id, i.text])).toEqual([['open', 'Open Lumarest'], ['quit', 'Quit']]);
    expect(ready.menu).toEqual([]); // no identity: the application menu waits for sign-in
    expect(ready.children).toHaveLength(1);
    const spawned = backendChildren(shell);
    expect(spawned).toHaveLength(1);
    expect(spawned[0].pid).toBe(ready.children[0]);
    expect(await httpOk(`http://127.0.0.1:${port}/health`)).toBe(true);
    await waitFor('registration screen', async () => (await page.eval(SCREEN)) === 'registration');
    expect(shell.output()).toContain('[lr-debug] Boot: ready=true set\n');

    // Closing hides the window; the page keeps its state and "Open Lumarest" brings it back.
    await page.eval(`window.__kept = 'state-41'; true`);
    await page.eval(CLOSE_MAIN);
    await until(page, 'main hidden', (s) => !s.mainVisible, 5000);
    expect(await httpOk(`http://127.0.0.1:${port}/health`)).toBe(true);
    expect(await page.eval(trigger('open'))).toBe(true);
    await until(page, 'main shown again', (s) => s.mainVisible, 5000);
    expect(await page.eval('window.__kept')).toBe('state-41');

    // A _blank link to the web goes to the URL opener, not into the view.
    const box = await page.eval<{ x: number; y: number }>(`(() => {
      const a = document.createElement('a'); a.href = 'https://lumarest.app/help'; a.target = '_blank';
      a.textContent = 'Help'; a.style.cssText = 'position:fixed;left:40px;top:200px;font-size:30px;z-index:9';
      document.body.appendChild(a); const r = a.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await page.client.Input.dispatchMouseEvent({ type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
    await until(page, 'URL handed to the opener', (s) => s.opened.length > 0, 5000);
    expect((await state(page)).opened).toEqual(['https://lumarest.app/help']);
    expect(await page.eval('location.href')).toBe('lumarest://localhost/index.html');
    expect(await page.eval('window.__kept')).toBe('state-41');

    // Quit from the status area: status 0, and the backend it spawned stops.
    const backendPid = spawned[0].pid;
    expect(await page.eval(trigger('quit'))).toBe(true);
    const end = await shell.exit();
    expect(end).toEqual({ code: 0, signal: null });
    await waitFor('spawned backend gone', () => !processAlive(backendPid), 10_000);
  });

  it('with -m and an identity: no window, the menu is installed once, menu items navigate, File › Quit leaves a backend it did not start', async () => {
    const h = home({ user_id: '42', email: 'ana@example.com', registered: true });
    const port = await freePort();
    const env = backendEnv(h.path, port, cloud.url);
    const own = await startBackend(env);
    cleanup.push(() => own.stop());
    const { shell, page } = await launch(env, ['-m']);

    const s = await until(page, 'splash closed', (x) => !x.splashOpen);
    expect(s.mainVisible).toBe(false);
    expect(s.children).toEqual([]);
    expect(backendChildren(shell)).toEqual([]);
    const menu = s.menu.map((m) => [m.title, m.items.map((i) => `${i.id}:${i.text}${i.shortcut ? ':' + i.shortcut : ''}`)]);
    expect(menu).toEqual([
      ['File', ['file_quit:Quit:Ctrl+Q']],
      ['Manage', ['account:Account', 'devices:Devices', 'watches:Watches', 'settings:Settings']],
      ['Tools', ['queue:Queue', 'restore:Restore']],
      ['Help', ['about:About', 'feedback:Feedback']],
    ]);

    for (let i = 0; i < 2; i++) {
      expect(await page.eval(call('invoke', { cmd: 'install_menu_now', args: {} }))).toEqual({ ok: true, value: null });
    }
    const again = await state(page);
    expect(again.menuBars).toBe(1);
    expect(again.menu.map((m) => m.title)).toEqual(['File', 'Manage', 'Tools', 'Help']);

    // Argument errors answer without effect.
    expect(await page.eval(call('invoke', { cmd: 'lr_debug_log', args: {} }))).toEqual({
      ok: false,
      error: 'invalid args `line` for command `lr_debug_log`: command lr_debug_log missing required key line',
    });
    expect(await page.eval(call('invoke', { cmd: 'lr_debug_log', args: { line: 'Z' } }))).toEqual({ ok: true, value: null });
    await waitFor('debug line', () => shell.output().includes('\n[lr-debug] Z\n'));

    await waitFor('identity check', async () => (await page.eval(IDENTITY)) !== 'pending');
    expect(await page.eval(trigger('watches'))).toBe(true);
    await waitFor('watches screen', async () => (await page.eval(SCREEN)) === 'watches');

    // Writing outside a folder admitted by allow_restore_base is refused.
    const target = join(h.path, 'restore-here');
    const refused = await page.eval<{ ok: boolean; error: string }>(call('fs.writeFile', { path: join(target, 'a.txt'), data: 'aGk=' }));
    expect(refused).toEqual({ ok: false, error: `path not allowed: ${join(target, 'a.txt')}` });
    expect(await page.eval(call('invoke', { cmd: 'allow_restore_base', args: { dir: target } }))).toEqual({ ok: true, value: null });
    expect(await page.eval(call('fs.mkdir', { path: target, recursive: true }))).toEqual({ ok: true, value: null });
    expect(await page.eval(call('fs.writeFile', { path: join(target, 'a.txt'), data: 'aGk=' }))).toEqual({ ok: true, value: null });

    // Any other path shows the interface.
    await page.eval(`location.href = 'lumarest://localhost/no/such/file.txt'; true`);
    await waitFor('interface on a deep path', async () => (await page.eval(SCREEN)) !== null, 20_000);
    expect(await page.eval('document.title')).toBe('Lumarest 1.0');
    expect(await page.eval('location.pathname')).toBe('/no/such/file.txt');

    expect(await page.eval(trigger('file_quit'))).toBe(true);
    expect(await shell.exit()).toEqual({ code: 0, signal: null });
    await sleep(500);
    expect(processAlive(own.child.pid!)).toBe(true); // only what the shell spawned is stopped
    expect(await httpOk(`http://127.0.0.1:${port}/health`)).toBe(true);
  });
});

describe('lumarest-app without a status area', () => {
  it('starts without the icon, says so once, and a second start shows the running window', async () => {
    const h = home({ email: 'ana@example.com' });
    const port = await freePort();
    const env = backendEnv(h.path, port, cloud.url);
    const own = await startBackend(env);
    cleanup.push(() => own.stop());
    const { shell, page } = await launch(env, ['-m']);
    const s = await until(page, 'splash closed', (x) => !x.splashOpen);
    expect(s.trayAvailable).toBe(false);
    expect(s.trayVisible).toBe(false);
    expect(s.mainVisible).toBe(false);
    expect(shell.output().match(/\[lr-tray\][^\n]*\n/g)).toEqual([
      '[lr-tray] no status area on this desktop; running without the status-area icon (start Lumarest again to open its window)\n',
    ]);

    const second = await startShell({ display: xvfb.display, env });
    cleanup.push(() => second.stop('SIGKILL'));
    expect(await second.exit()).toEqual({ code: 0, signal: null });
    await until(page, 'main shown by the second start', (x) => x.mainVisible, 10_000);
    expect(shell.child.exitCode).toBeNull();
  });
});
