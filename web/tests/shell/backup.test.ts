// The backup screens inside the real lumarest-app (its test build) under Xvfb: the menu opens
// Watches, the folder picker (answered by the test hooks) fills the field, the folder is added
// and the queue drains to "Done" as the upload workers send the pictures to the devcloud.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, expect, it } from 'vitest';
import { attach, IDENTITY, mainPage, SCREEN, STATE, trigger, type PageClient, type ShellState } from '../support/cdp';
import {
  backendEnv, BIN_DIR, freePort, startDevcloud, startShell, startXvfb, tempDir, waitFor, type Devcloud, type Proc,
} from '../support/procs';

// Builds without the upload workers can show pictures queued but never done.
const UPLOAD_WORKERS = readFileSync(join(BIN_DIR, 'lumarest-backend')).includes('uploader-');

const USER = { user_id: 8, email: 'bo@example.com', name: 'Bo', phone: '', registered: true };

let xvfb: Proc & { display: string };
let cloudDir: ReturnType<typeof tempDir>;
let cloud: Devcloud;
const cleanup: (() => Promise<void> | void)[] = [];

beforeAll(async () => {
  xvfb = await startXvfb();
  cloudDir = tempDir('lr-cloud-');
  cloud = await startDevcloud(cloudDir.path);
  const seeded = await fetch(`${cloud.url}/__devcloud/users`, {
    method: 'POST',
    body: JSON.stringify({ email: USER.email, password: 'pw', user_id: USER.user_id, plan_code: 'basic-mth' }),
  });
  expect(seeded.ok).toBe(true);
});

afterAll(async () => {
  await cloud?.stop();
  cloudDir?.remove();
  await xvfb?.stop();
});

afterEach(async () => {
  for (const fn of cleanup.splice(0).reverse()) await fn();
});

// Clicks the button with exactly this text; false when there is none.
const click = (text: string) => `(() => { const b = [...document.querySelectorAll('button')]
  .find((e) => e.textContent === ${JSON.stringify(text)} && !e.disabled); if (b) b.click(); return !!b; })()`;
const FIELD = `document.querySelector('#watch-path')?.value ?? null`;
const ROWS = `[...document.querySelectorAll('tbody tr')].map((r) => r.innerText.trim())`;

it('menu Watches, the folder picker, Add; the queue drains to Done', async (ctx) => {
  const home = tempDir('lr-home-');
  cleanup.push(() => home.remove());
  mkdirSync(join(home.path, '.lumarest'), { recursive: true });
  writeFileSync(join(home.path, '.lumarest', 'identity.json'), JSON.stringify(USER));
  const photos = join(home.path, 'Pictures', 'Trip');
  mkdirSync(photos, { recursive: true });
  for (const f of ['one.jpg', 'two.jpg', 'three.dng']) writeFileSync(join(photos, f), `${f}:${Math.random()}`.repeat(500));

  const port = await freePort();
  const shell = await startShell({ display: xvfb.display, env: backendEnv(home.path, port, cloud.url) });
  cleanup.push(() => shell.stop('SIGKILL'));
  const page: PageClient = await attach(shell.devtools, mainPage, `main page of the shell\n${shell.output()}`);
  cleanup.push(() => page.close().catch(() => {}));
  const until = <T>(what: string, expr: string, ok: (v: T) => boolean, ms = 30_000) =>
    waitFor(what, async () => {
      const v = await page.eval<T>(expr);
      return ok(v) ? v : undefined;
    }, ms, 200);

  await until<ShellState>('main window shown', STATE, (s) => s.mainVisible && !s.splashOpen);
  await until<string>('identity checked', IDENTITY, (v) => v === 'checked');
  expect(await page.eval(trigger('watches'))).toBe(true);
  await until<string>('the Watches screen', SCREEN, (v) => v === 'watches');

  await page.eval(`window.__lrTest.setAnswers({ folder: ${JSON.stringify(photos)}, ask: true }); true`);
  expect(await page.eval(click('Browse…'))).toBe(true);
  await until<string>('the picked folder in the field', FIELD, (v) => v === photos);
  // A second look starts in the folder the field names; dismissed, it leaves the field alone.
  await page.eval(`window.__lrTest.setAnswers({ folder: null, ask: true }); true`);
  expect(await page.eval(click('Browse…'))).toBe(true);
  await until<string[]>('the second picker', `${STATE}.then((s) => s.dialogs)`,
    (d) => d.includes(`folder starts in: ${photos}`));
  expect(await page.eval(FIELD)).toBe(photos);
  expect(await page.eval(click('Add'))).toBe(true);
  await until<string[]>('the folder listed', ROWS, (rows) => rows.length === 1 && rows[0].startsWith(photos));

  expect(await page.eval(trigger('queue'))).toBe(true);
  await until<string>('the Queue screen', SCREEN, (v) => v === 'queue');
  expect(await page.eval(click('Show done'))).toBe(true);
  await until<string[]>('three rows queued', ROWS, (r) => r.length === 3);
  expect((await page.eval<ShellState>(STATE)).dialogs).toEqual([
    'folder: Select a folder to watch', 'folder: Select a folder to watch', `folder starts in: ${photos}`]);
  if (!UPLOAD_WORKERS) ctx.skip('this backend has no upload workers: the drain to Done is not checked');
  const rows = await until<string[]>('three rows done', ROWS, (r) => r.length === 3 && r.every((t) => /Done$/.test(t)), 60_000);
  expect(rows.map((r) => r.split(/\s/)[0]).sort()).toEqual(['one.jpg', 'three.dng', 'two.jpg'].map((f) => join(photos, f)));
});
