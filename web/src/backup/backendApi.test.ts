import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { dirs, queue, settings, verificationStatus } from './backendApi';

interface Sent {
  url: string;
  method: string;
  cache?: RequestCache;
  contentType: string | null;
  body: unknown;
}

let sent: Sent[];
let answer: { status: number; body: string };

beforeEach(() => {
  sent = [];
  answer = { status: 200, body: '{}' };
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const headers = new Headers(init.headers);
    sent.push({
      url,
      method: init.method ?? 'GET',
      cache: init.cache,
      contentType: headers.get('Content-Type'),
      body: init.body === undefined ? undefined : JSON.parse(String(init.body)),
    });
    return new Response(answer.body, { status: answer.status });
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('requests', () => {
  test.each<{ name: string; call: () => Promise<unknown>; want: Omit<Sent, 'url'> & { path: string } }>([
    { name: 'list folders', call: () => dirs.list(),
      want: { path: '/dirs', method: 'GET', cache: 'no-store', contentType: null, body: undefined } },
    { name: 'add folder', call: () => dirs.add('C:/Photos', false),
      want: { path: '/dirs', method: 'POST', cache: undefined, contentType: 'application/json', body: { path: 'C:/Photos', recursive: false } } },
    { name: 'remove folder, path encoded', call: () => dirs.remove('/a b/&c?d#e'),
      want: { path: '/dirs?path=%2Fa%20b%2F%26c%3Fd%23e', method: 'DELETE', cache: undefined, contentType: null, body: undefined } },
    { name: 'rescan', call: () => dirs.rescan('/x'),
      want: { path: '/dirs/rescan', method: 'POST', cache: undefined, contentType: 'application/json', body: { path: '/x' } } },
    { name: 'queue page', call: () => queue.page('done', 500, 1500),
      want: { path: '/queue?status=done&limit=500&offset=1500&order=oldest', method: 'GET', cache: 'no-store', contentType: null, body: undefined } },
    { name: 'requeue errors', call: () => queue.requeueErrors(),
      want: { path: '/queue/requeue_errors', method: 'POST', cache: undefined, contentType: 'application/json', body: undefined } },
    { name: 'verify size', call: () => settings.verifySize(),
      want: { path: '/settings/verify_size', method: 'GET', cache: 'no-store', contentType: null, body: undefined } },
    { name: 'set verify size', call: () => settings.setVerifySize(true),
      want: { path: '/settings/verify_size', method: 'POST', cache: undefined, contentType: 'application/json', body: { verify_size: true } } },
    { name: 'restore conflict', call: () => settings.restoreConflict(),
      want: { path: '/settings/restore_conflict', method: 'GET', cache: 'no-store', contentType: null, body: undefined } },
    { name: 'set restore conflict', call: () => settings.setRestoreConflict('skip'),
      want: { path: '/settings/restore_conflict', method: 'POST', cache: undefined, contentType: 'application/json', body: { policy: 'skip' } } },
    { name: 'file types', call: () => settings.fileTypes(),
      want: { path: '/settings/filetypes', method: 'GET', cache: 'no-store', contentType: null, body: undefined } },
    { name: 'save file types', call: () => settings.saveFileTypes(['.jpg', '.pxn']),
      want: { path: '/settings/filetypes', method: 'POST', cache: undefined, contentType: 'application/json', body: ['.jpg', '.pxn'] } },
    { name: 'verification status', call: () => verificationStatus(),
      want: { path: '/verification/status', method: 'GET', cache: 'no-store', contentType: null, body: undefined } },
  ])('$name', async ({ call, want }) => {
    await call();
    expect(sent).toHaveLength(1);
    const { path, ...rest } = want;
    expect(sent[0]).toEqual({ url: `http://127.0.0.1:8001${path}`, ...rest });
  });
});

describe('answers', () => {
  test.each<{ name: string; call: () => Promise<unknown>; status: number; body: string; want?: unknown; error?: string }>([
    { name: 'folders', call: () => dirs.list(), status: 200, body: '[{"path":"/a","recursive":true}]', want: [{ path: '/a', recursive: true }] },
    { name: 'folders not an array', call: () => dirs.list(), status: 200, body: '{"x":1}', want: [] },
    { name: 'folders refused', call: () => dirs.list(), status: 503, body: '{}', error: 'GET /dirs failed: 503' },
    { name: 'add refused', call: () => dirs.add('/nope', true), status: 400, body: '{"detail":"Directory not found: /nope"}', error: 'POST /dirs failed: 400' },
    { name: 'remove ignores the status', call: () => dirs.remove('/a'), status: 400, body: '{"detail":"failed"}', want: undefined },
    { name: 'remove needs JSON', call: () => dirs.remove('/a'), status: 200, body: '<html>', error: 'JSON' },
    { name: 'queue rows', call: () => queue.page('pending', 1, 0), status: 200, body: '{"rows":[{"id":3}],"total":9}', want: [{ id: 3 }] },
    { name: 'queue refused', call: () => queue.page('uploading', 1, 0), status: 500, body: '{}', error: 'GET /queue (uploading) failed: 500' },
    { name: 'requeued', call: () => queue.requeueErrors(), status: 200, body: '{"ok":true,"requeued":4}', want: 4 },
    { name: 'requeue refused', call: () => queue.requeueErrors(), status: 500, body: '{}', error: 'requeue failed: 500' },
    { name: 'verify size on', call: () => settings.verifySize(), status: 200, body: '{"verify_size":true}', want: true },
    { name: 'verify size refused', call: () => settings.setVerifySize(true), status: 422, body: '{}', error: '422' },
    { name: 'policy refused reads as none', call: () => settings.restoreConflict(), status: 500, body: '{}', want: null },
    { name: 'file types', call: () => settings.fileTypes(), status: 200, body: '{"exts":[".jpg"]}', want: ['.jpg'] },
    { name: 'file types not a list', call: () => settings.fileTypes(), status: 200, body: '{"exts":"x"}', want: [] },
    { name: 'file types refused', call: () => settings.fileTypes(), status: 500, body: '{}', error: 'GET /settings/filetypes 500' },
    { name: 'saved file types', call: () => settings.saveFileTypes(['.a']), status: 200, body: '{"ok":true,"exts":[".a"]}', want: ['.a'] },
    { name: 'saved without a list', call: () => settings.saveFileTypes(['.a']), status: 200, body: '{"ok":true}', want: null },
    { name: 'save refused', call: () => settings.saveFileTypes(['.a']), status: 422, body: '{}', error: 'POST /settings/filetypes 422' },
    { name: 'verification with ok false', call: () => verificationStatus(), status: 200, body: '{"ok":false,"error":"identity_missing"}', want: { ok: false, error: 'identity_missing' } },
    { name: 'verification refused', call: () => verificationStatus(), status: 404, body: '{"detail":"Not Found"}', error: 'GET /verification/status failed: 404' },
  ])('$name', async ({ call, status, body, want, error }) => {
    answer = { status, body };
    if (error !== undefined) {
      await expect(call()).rejects.toThrow(error);
    } else {
      expect(await call()).toEqual(want);
    }
  });
});
