// The backup screens in Chromium against a real backend and devcloud. No shell bridge: the
// folder picker, confirmation and alert are the browser's own dialogs, answered by the test.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Dialog, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchBrowser, ORIGIN, servePages } from '../support/browser';
import {
  backendEnv, BIN_DIR, freePort, startBackend, startDevcloud, tempDir, waitFor, type Devcloud, type Proc,
} from '../support/procs';

// Builds without the upload workers can show pictures queued but never done.
const UPLOAD_WORKERS = readFileSync(join(BIN_DIR, 'lumarest-backend')).includes('uploader-');

const USER = { user_id: 7, email: 'ana@example.com', name: 'Ana', phone: '', registered: true };

let browser: Browser;
let cloudDir: ReturnType<typeof tempDir>;
let cloud: Devcloud;

beforeAll(async () => {
  cloudDir = tempDir('lr-cloud-');
  cloud = await startDevcloud(cloudDir.path);
  const seeded = await fetch(`${cloud.url}/__devcloud/users`, {
    method: 'POST',
    body: JSON.stringify({ email: USER.email, password: 'pw', user_id: USER.user_id, plan_code: 'basic-mth' }),
  });
  expect(seeded.ok).toBe(true);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await cloud?.stop();
  cloudDir?.remove();
});

let home: ReturnType<typeof tempDir>;
let backend: Proc;
let port: number;
let page: Page;
let dialogs: { type: string; message: string }[];
// The text each prompt offered to start from (the folder picker's starting folder).
let promptDefaults: string[];
// What the next prompt (the folder picker without a shell) and confirmation answer.
let promptAnswer: string | null;
let confirmAnswer: boolean;

const api = (path: string, init?: RequestInit) => fetch(`http://127.0.0.1:${port}${path}`, init);
const post = (path: string, body: unknown) =>
  api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

function photos(name: string, files: string[]): string {
  const dir = join(home.path, name);
  mkdirSync(dir, { recursive: true });
  files.forEach((f, i) => writeFileSync(join(dir, f), `${name}/${f}/${i}/${Math.random()}`.repeat(40)));
  return dir;
}

let whoAmI = 0;

async function open(screen: string): Promise<void> {
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  dialogs = [];
  promptDefaults = [];
  page.on('dialog', (d: Dialog) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'prompt') promptDefaults.push(d.defaultValue());
    if (d.type() === 'prompt') void (promptAnswer === null ? d.dismiss() : d.accept(promptAnswer));
    else if (d.type() === 'confirm') void (confirmAnswer ? d.accept() : d.dismiss());
    else void d.accept();
  });
  page.on('requestfinished', (r) => void (r.url().endsWith('/v2/user/me') && whoAmI++));
  page.on('requestfailed', (r) => void (r.url().endsWith('/v2/user/me') && whoAmI++));
  await servePages(page);
  await page.addInitScript(`window.__LR_BACKEND_PORT__ = ${port};`);
  await show(screen, () => page.goto(`${ORIGIN}/`));
}

// Loads the page and picks a screen from the menu bar. The frame's identity check may switch
// screens when it answers (the boot asks who is signed in first, the frame second), so the
// screen is chosen once both have answered.
async function show(screen: string, load: () => Promise<unknown> = () => page.reload()): Promise<void> {
  whoAmI = 0;
  await load();
  await waitFor('the identity check', () => whoAmI >= 2);
  await page.waitForTimeout(100);
  await page.getByRole('navigation').getByRole('button', { name: screen, exact: true }).click();
  await page.getByRole('heading', { name: screen, level: 2, exact: true }).waitFor();
}

// Requests the page sent to the backend, in order.
function recordRequests(): { method: string; url: string }[] {
  const seen: { method: string; url: string }[] = [];
  page.on('request', (r) => {
    if (r.url().startsWith(`http://127.0.0.1:${port}/`) && r.method() !== 'OPTIONS') {
      seen.push({ method: r.method(), url: r.url().slice(`http://127.0.0.1:${port}`.length) });
    }
  });
  return seen;
}

let lastRows: string[] = [];
const rowTexts = async () => (lastRows = (await page.locator('tbody tr').allInnerTexts()).map((t) => t.trim()));

beforeEach(async () => {
  home = tempDir('lr-home-');
  port = await freePort();
  promptAnswer = null;
  confirmAnswer = true;
  mkdirSync(join(home.path, '.lumarest'), { recursive: true });
  writeFileSync(join(home.path, '.lumarest', 'identity.json'), JSON.stringify(USER));
  backend = await startBackend(backendEnv(home.path, port, cloud.url));
});

afterEach(async () => {
  await page?.close();
  await backend?.stop();
  home.remove();
});

describe('Watched Folders', () => {
  it('adds a folder typed into the field; its pictures show in the Queue and drain to Done', async (ctx) => {
    const dir = photos('shoot', ['a.jpg', 'b.JPG', 'c.nef', 'notes.txt']);
    await open('Watched Folders');
    await page.getByLabel('Folder path').fill(`  ${dir}  `);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('cell', { name: dir, exact: true }).waitFor();
    expect(await page.getByLabel('Folder path').inputValue()).toBe(dir);
    expect(await rowTexts()).toEqual([expect.stringMatching(new RegExp(`${dir}\\s+Yes\\s+Rescan`))]);

    await page.getByRole('navigation').getByRole('button', { name: 'Queue', exact: true }).click();
    const queueRequests = recordRequests();
    await page.getByRole('button', { name: 'Show done' }).click();
    expect(await page.evaluate(() => localStorage.getItem('lr.queue.hideDone'))).toBe('false');
    await waitFor('three rows queued', async () => (await rowTexts()).length === 3);
    if (!UPLOAD_WORKERS) ctx.skip('this backend has no upload workers: the drain to Done is not checked');
    await waitFor('three rows done', async () => {
      const rows = await rowTexts();
      return rows.length === 3 && rows.every((r) => r.includes('Done'));
    }, 60_000, 250).catch((e: Error) => {
      throw new Error(`${e.message}\nrows: ${JSON.stringify(lastRows)}\nbackend:\n${backend.output().slice(-4000)}`);
    });
    expect((await rowTexts()).map((r) => r.split(/\s/)[0]).sort()).toEqual(
      ['a.jpg', 'b.JPG', 'c.nef'].map((f) => join(dir, f)));
    expect(await page.getByRole('tab', { name: /^Done/ }).innerText()).toMatch(/Done\s*3/);
    // The All view polls the four buckets, every second, in the query order of the screen.
    // Recording may begin in the middle of one poll's four requests: compare whole polls.
    const polls = () => queueRequests.filter((r) => r.url.startsWith('/queue?')).map((r) => r.url);
    await expect.poll(() => polls().length, { timeout: 10_000 }).toBeGreaterThanOrEqual(8);
    const buckets = polls();
    expect([...new Set(buckets)].sort()).toEqual(['done', 'error', 'pending', 'uploading'].map(
      (b) => `/queue?status=${b}&limit=250&offset=0&order=oldest`));

    await page.getByRole('button', { name: 'Clear done' }).click();
    await page.getByText('No items.').waitFor();
    expect(await page.getByRole('tab', { name: /^Done/ }).innerText()).toMatch(/Done\s*3/);
  });

  it('puts the cleaned path from the folder picker into the field', async () => {
    await open('Watched Folders');
    for (const [picked, want] of [['C:\\Photos', 'C:/Photos'], ['D:', 'D:/'], ['"E:\\My Pics"', 'E:/My Pics']]) {
      promptAnswer = picked;
      await page.getByRole('button', { name: 'Browse…' }).click();
      await expect.poll(() => page.getByLabel('Folder path').inputValue()).toBe(want);
    }
    expect(dialogs.at(-1)?.message).toContain('Select a folder to watch');
    promptAnswer = null;
    await page.getByRole('button', { name: 'Browse…' }).click();
    await expect.poll(() => dialogs.length).toBe(4);
    expect(await page.getByLabel('Folder path').inputValue()).toBe('E:/My Pics');
    // The picker starts in the folder the field names, or wherever the platform likes.
    expect(promptDefaults).toEqual(['', 'C:/Photos', 'D:/', 'E:/My Pics']);
  });

  it('shows the refusal for a missing folder and leaves the list as it was', async () => {
    await open('Watched Folders');
    await page.getByText('No watched folders.').waitFor();
    await page.getByLabel('Folder path').fill(join(home.path, 'not-there'));
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    const alert = page.getByRole('alert').filter({ hasText: 'POST /dirs failed: 400' });
    await alert.waitFor();
    expect(await page.getByText('No watched folders.').isVisible()).toBe(true);
    // Pale red with dark red text, inside a white card: rounded 14 px, 20 px padding, a shadow.
    expect(await alert.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]))
      .toEqual(['rgb(254, 242, 242)', 'rgb(153, 27, 27)']);
    const card = await alert.evaluate((e) => {
      const s = getComputedStyle(e.closest('section') as Element);
      return [s.backgroundColor, s.borderRadius, s.padding, s.marginBottom, s.boxShadow !== 'none'];
    });
    expect(card).toEqual(['rgb(255, 255, 255)', '14px', '20px', '16px', true]);
  });

  it('removes three selected folders with three DELETEs in list order; a refused one stays listed, unreported', async () => {
    const paths = ['c-three', 'a-one', 'b-two', 'd-four'].map((n) => photos(n, []));
    for (const p of paths) expect((await post('/dirs', { path: p, recursive: false })).status).toBe(200);
    await open('Watched Folders');
    const sorted = [...paths].sort();
    await page.getByRole('cell', { name: sorted[3], exact: true }).waitFor();
    expect((await rowTexts()).map((r) => r.includes('No'))).toEqual([true, true, true, true]);
    const removeButton = page.getByRole('button', { name: 'Remove selected' });
    expect(await removeButton.isDisabled()).toBe(true);

    // The backend refuses the second removal: the screen does not look at the status.
    await page.route((u) => u.port === String(port) && u.pathname === '/dirs' && u.searchParams.get('path') === sorted[1],
      (route) => route.request().method() === 'DELETE'
        ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"detail":"failed to unwatch: x"}' })
        : route.continue());
    const sent = recordRequests();
    for (const p of [sorted[2], sorted[0], sorted[1]]) await page.getByLabel(`Select ${p}`).check();
    await removeButton.click();
    await page.getByRole('cell', { name: sorted[0], exact: true }).waitFor({ state: 'detached' });

    expect(sent.filter((r) => r.method === 'DELETE').map((r) => r.url)).toEqual(
      sorted.slice(0, 3).map((p) => `/dirs?path=${encodeURIComponent(p)}`));
    expect((await rowTexts()).map((r) => r.split(/\s/)[0])).toEqual([sorted[1], sorted[3]]);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await page.getByLabel(`Select ${sorted[1]}`).isChecked()).toBe(false);
  });
});

describe('Queue', () => {
  // Error rows written straight into the database (the backend's triggers keep its counts):
  // paths that do not exist, so no worker takes them while the test looks.
  function errorRows(prefix: string, n: number): void {
    const db = join(home.path, '.lumarest', 'lumarest.db');
    const r = spawnSync('python3', ['-c',
      'import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=30); ' +
      'c.executemany("INSERT INTO queue(path, status, error) VALUES (?, \'error\', \'not_found\')", ' +
      '[(f"{sys.argv[2]}/{i:03d}.jpg",) for i in range(int(sys.argv[3]))]); c.commit()',
      db, prefix, String(n)]);
    expect(r.status, r.stderr.toString()).toBe(0);
  }

  it('requeues errored files after a confirmation, and not without one', async () => {
    errorRows(join(home.path, 'gone'), 2);
    await open('Queue');
    expect(await page.getByRole('button', { name: 'Requeue errored files' }).count()).toBe(0);
    await page.getByRole('tab', { name: /^Error/ }).click();
    await waitFor('two error rows', async () => (await rowTexts()).filter((r) => /Error\s*— not_found/.test(r)).length === 2);

    confirmAnswer = false;
    const sent = recordRequests();
    await page.getByRole('button', { name: 'Requeue errored files' }).click();
    await expect.poll(() => dialogs.length).toBe(1);
    expect(sent.some((r) => r.url === '/queue/requeue_errors')).toBe(false);

    confirmAnswer = true;
    await page.getByRole('button', { name: 'Requeue errored files' }).click();
    await expect.poll(() => dialogs.length).toBe(3);
    expect(dialogs).toEqual([
      { type: 'confirm', message: 'Requeue all errored files?' },
      { type: 'confirm', message: 'Requeue all errored files?' },
      { type: 'alert', message: 'Requeued 2 file(s)' },
    ]);
    expect(sent.filter((r) => r.url === '/queue/requeue_errors').map((r) => r.method)).toEqual(['POST']);
  });

  it('keeps a polling error shown until the filter changes', async () => {
    await open('Queue');
    let failing = true;
    await page.route(new RegExp(`^http://127\\.0\\.0\\.1:${port}/queue\\?status=pending`), (route) =>
      failing ? route.fulfill({ status: 503, body: 'Missing B2_BUCKET' }) : route.continue());
    const alert = page.getByRole('alert');
    await alert.filter({ hasText: 'GET /queue (pending) failed: 503' }).waitFor();
    expect(await alert.innerText()).toContain('Queue error');
    failing = false;
    await page.waitForTimeout(1500);
    expect(await alert.count()).toBe(1);
    await page.getByRole('tab', { name: /^Done/ }).click();
    await alert.waitFor({ state: 'detached' });
  });

  it('moves between tabs with the arrow keys and pages only a single filter', async () => {
    errorRows(join(home.path, 'many'), 60);
    await open('Queue');
    await page.getByRole('tab', { name: /^All/ }).focus();
    await page.keyboard.press('ArrowLeft');
    expect(await page.getByRole('tab', { selected: true }).getAttribute('data-filter')).toBe('all');
    for (const want of ['pending', 'uploading', 'done', 'error', 'error']) {
      await page.keyboard.press('ArrowRight');
      expect(await page.getByRole('tab', { selected: true }).getAttribute('data-filter')).toBe(want);
    }
    await page.getByLabel('Page size:').selectOption('50');
    await waitFor('a page of 50', async () => (await rowTexts()).length === 50);
    const next = page.getByRole('button', { name: 'Next' });
    const prev = page.getByRole('button', { name: 'Prev' });
    expect([await prev.isDisabled(), await next.isDisabled()]).toEqual([true, false]);
    await next.click();
    await page.getByText('Page offset: 50').waitFor();
    await waitFor('the last 10', async () => (await rowTexts()).length === 10);
    expect([await prev.isDisabled(), await next.isDisabled()]).toEqual([false, true]);
    await page.getByRole('tab', { name: /^All/ }).click();
    await page.getByText('Page offset: 0').waitFor();
    await waitFor('All shows 50 errors', async () => (await rowTexts()).length === 50);
    expect([await prev.isDisabled(), await next.isDisabled()]).toEqual([true, true]);
  });
});

describe('Settings', () => {
  it('adding a file type and saving queues the files of that type in the watched folders', async () => {
    const dir = photos('raw', ['a.jpg', 'b.pxn']);
    await post('/dirs', { path: dir, recursive: true });
    await waitFor('the jpg queued', async () => {
      const stats: Record<string, number> = await (await api('/queue/stats')).json();
      return Object.values(stats).reduce((a, b) => a + b, 0) === 1;
    });
    await open('Settings');
    const input = page.getByPlaceholder('Add extension, e.g. .pxn');
    await page.getByText('.jpg', { exact: true }).first().waitFor();
    await input.fill('  PXN ');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    expect(await input.inputValue()).toBe('');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('✓ File types saved').waitFor();
    expect((await (await api('/settings/filetypes')).json()).exts).toContain('.pxn');

    await page.route(`http://127.0.0.1:${port}/settings/filetypes`, (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status: 500, body: '{}' }) : route.continue());
    // Unchecking takes the entry off the list (it is no suggestion, so it is gone).
    await page.getByRole('checkbox', { name: '.pxn' }).click();
    await page.getByRole('checkbox', { name: '.pxn' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'POST /settings/filetypes 500' }).waitFor();
    expect(await page.getByText('POST /settings/filetypes 500').count()).toBe(2);
    expect((await (await api('/settings/filetypes')).json()).exts).toContain('.pxn');
    await page.unroute(`http://127.0.0.1:${port}/settings/filetypes`);

    await page.getByRole('navigation').getByRole('button', { name: 'Queue', exact: true }).click();
    await page.getByRole('button', { name: 'Show done' }).click();
    await page.getByRole('cell', { name: join(dir, 'b.pxn'), exact: true }).waitFor({ timeout: 15_000 });
  });

  it('verify toggle: saved and read back; put back when the backend refuses', async () => {
    await open('Settings');
    const box = page.getByRole('checkbox', { name: 'Enabled' }).nth(1);
    await expect.poll(() => box.isDisabled()).toBe(false);
    expect(await box.isChecked()).toBe(false);
    await box.check();
    await expect.poll(async () => (await (await api('/settings/verify_size')).json()).verify_size).toBe(true);
    await show('Queue');
    const queueBox = page.getByRole('checkbox', { name: 'Verify uploads (HEAD)' });
    await expect.poll(() => queueBox.isChecked()).toBe(true);

    await page.route(`http://127.0.0.1:${port}/settings/verify_size`, (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status: 500, body: '{}' }) : route.continue());
    const posts = recordRequests();
    await queueBox.click();
    await expect.poll(() => posts.filter((r) => r.method === 'POST').length).toBe(1);
    await expect.poll(() => queueBox.isChecked()).toBe(true);
    expect((await (await api('/settings/verify_size')).json()).verify_size).toBe(true);
  });

  it('local preferences: mirrors written on change, reset puts the two back, summary separate', async () => {
    await open('Settings');
    const stored = () => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
    expect(await stored()).toEqual({});
    await page.getByRole('checkbox', { name: 'Attach recent log snippets with feedback' }).uncheck();
    expect(await stored()).toEqual({
      'lr.settings.sendDiagnostics': 'false',
      'lr.settings.startOnLogin.enabled': 'true',
      'lr.settings.feedback.includeLog': 'false',
      'lr.settings.attachRecentLogSnippets': 'false',
    });
    await page.getByRole('checkbox', { name: 'Enabled' }).first().uncheck();
    expect((await stored())['lr.settings.feedback.includeSummary']).toBe('false');
    await page.getByRole('button', { name: 'Reset to defaults' }).click();
    expect(await stored()).toMatchObject({ 'lr.settings.sendDiagnostics': 'true', 'lr.settings.feedback.includeLog': 'true',
      'lr.settings.feedback.includeSummary': 'false' });

    await page.getByRole('combobox').selectOption('skip');
    await page.getByText('Saved', { exact: true }).waitFor();
    expect((await (await api('/settings/restore_conflict')).json()).policy).toBe('skip');
  });
});

describe('verification card', () => {
  it('shows the backend answer, the failed-check note when there is one, and nothing without an answer', async () => {
    await open('About');
    const card = page.locator('section').filter({ hasText: 'Backup Integrity Verification' });
    await card.waitFor();
    expect(await card.locator('dt').allInnerTexts()).toEqual(['Last Verification', 'Verified Files', 'Cycle']);
    expect((await card.locator('dd').allInnerTexts())[1]).toBe('0');
    expect(await card.innerText()).not.toContain('failed their check');

    await page.route(`http://127.0.0.1:${port}/verification/status`, (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ ok: true, last_verification_date: '2026-12-14', cycle: 2, verified_files: 1000, mismatched_files: 3 }),
    }));
    await show('About');
    await card.waitFor();
    expect(await card.locator('dd').allInnerTexts()).toEqual(['2026-12-14', '1000', '2']);
    expect(await card.innerText()).toContain('3 file(s) failed their check against the cloud checksum.');

    await page.unroute(`http://127.0.0.1:${port}/verification/status`);
    await page.route(`http://127.0.0.1:${port}/verification/status`, (route) => route.abort());
    await show('About');
    await page.waitForTimeout(500);
    expect(await card.count()).toBe(0);
  });
});

describe('Queue on a 1,000,000-row queue', () => {
  // Figures, not limits: timed assertions would only make the suite flaky. They are printed
  // for the issue; bench/queue holds the backend's own figures against a baseline.
  function sql(statement: string): void {
    const r = spawnSync('python3', ['-c',
      'import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=60); c.execute(sys.argv[2]); c.commit()',
      join(home.path, '.lumarest', 'lumarest.db'), statement]);
    expect(r.status, r.stderr.toString()).toBe(0);
  }
  const stats = (ms: number[]) => {
    const s = [...ms].sort((a, b) => a - b);
    const at = (q: number) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
    return `p50 ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms over ${s.length}`;
  };

  // A measurement of a million rows takes minutes of a CI run: on demand only.
  it.skipIf(!process.env.LR_QUEUE_FIGURES)('polls and renders pages of 1000 rows', async () => {
    await backend.stop();
    sql(`INSERT INTO queue(path, status, error, checksum, sha1, added_at, done_at)
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
      SELECT '/photos/' || (i % 25) || '/event_' || (i / 400) || '/IMG_' || i || '.jpg',
             CASE WHEN i % 20 < 14 THEN 'done' WHEN i % 20 < 19 THEN 'pending' ELSE 'error' END,
             CASE WHEN i % 20 = 19 THEN 'not_found' END,
             printf('%064d', i), printf('%040d', i), 1700000000 + i, 1700000000 + i FROM n`);
    backend = await startBackend(backendEnv(home.path, port, cloud.url));
    // Rows held by upload workers; start-up has already released any left from before.
    sql(`UPDATE queue SET status = 'uploading' WHERE id IN (SELECT id FROM queue WHERE status = 'pending' LIMIT 1500)`);

    await open('Queue');
    await page.evaluate(() => {
      const w = window as unknown as { __rows: [number, number][]; __longTasks: number[] };
      w.__rows = [];
      w.__longTasks = [];
      new MutationObserver(() => w.__rows.push([performance.now(), document.querySelectorAll('tbody tr').length]))
        .observe(document.body, { childList: true, subtree: true });
      new PerformanceObserver((l) => l.getEntries().forEach((e) => w.__longTasks.push(e.duration)))
        .observe({ type: 'longtask' });
    });
    // Time from the last answer of a fetch to the table holding `rows` rows.
    const renderAfter = (since: number, rows: number, query: string) => page.evaluate(([since, rows, query]) => {
      const w = window as unknown as { __rows: [number, number][] };
      const answers = performance.getEntriesByType('resource')
        .filter((e) => e.name.includes(query as string) && e.startTime >= (since as number));
      const answered = Math.max(...answers.map((e) => (e as PerformanceResourceTiming).responseEnd));
      const shown = w.__rows.find(([t, n]) => t >= answered && n === rows);
      return shown ? shown[0] - answered : -1;
    }, [since, rows, query] as const);
    const now = () => page.evaluate(() => performance.now());

    await page.getByRole('button', { name: 'Show done' }).click();
    let t0 = await now();
    await page.getByLabel('Page size:').selectOption('1000');
    await waitFor('four pages of 1000', async () => (await page.locator('tbody tr').count()) === 4000, 30_000);
    const allMs = await renderAfter(t0, 4000, 'limit=1000');
    expect(await page.getByRole('tab', { name: /^All/ }).innerText()).toMatch(/All\s*4000/);

    // A few seconds of the All view's polling: four requests a second.
    t0 = await now();
    await page.waitForTimeout(6000);
    const polls = await page.evaluate((since) => performance.getEntriesByType('resource')
      .filter((e) => e.name.includes('/queue?') && e.startTime >= since).map((e) => e.duration), t0);
    const longTasks = await page.evaluate(() => (window as unknown as { __longTasks: number[] }).__longTasks);

    t0 = await now();
    await page.getByRole('tab', { name: /^Queued/ }).click();
    await waitFor('one page of 1000', async () => (await page.locator('tbody tr').count()) === 1000, 30_000);
    // The tab shows the list fetched a moment ago at once: this is the render alone.
    const oneMs = await page.evaluate((since) => {
      const shown = (window as unknown as { __rows: [number, number][] }).__rows.find(([t, n]) => t >= since && n === 1000);
      return shown ? shown[0] - since : -1;
    }, t0);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Page offset: 1000').waitFor();

    t0 = await now();
    await page.getByRole('tab', { name: /^Done/ }).click();
    await waitFor('done page', async () => (await page.locator('tbody tr').count()) === 1000, 30_000);
    for (let i = 0; i < 3; i++) await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Page offset: 3000').waitFor();
    const deep = await page.evaluate((since) => performance.getEntriesByType('resource')
      .filter((e) => e.name.includes('status=done') && e.startTime >= since).map((e) => e.duration), t0);

    console.log(`[queue 1M] All view, 4 x 1000 rows: rendered ${allMs.toFixed(1)} ms after the last answer`);
    console.log(`[queue 1M] Queued tab, 1000 rows: rendered ${oneMs.toFixed(1)} ms after the click`);
    console.log(`[queue 1M] GET /queue polls seen by the page (All, limit 1000): ${stats(polls)}`);
    console.log(`[queue 1M] GET /queue (done, limit 1000, paging): ${stats(deep)}`);
    console.log(`[queue 1M] long tasks while polling 6 s: ${longTasks.length}, ${longTasks.reduce((a, b) => a + b, 0).toFixed(0)} ms in all`);
    expect(allMs).toBeGreaterThanOrEqual(0);
    expect(oneMs).toBeGreaterThanOrEqual(0);
    expect(polls.length).toBeGreaterThanOrEqual(16);
  }, 180_000);
});
