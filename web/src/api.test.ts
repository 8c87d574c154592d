import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, apiFetch, apiJson } from './api';

afterEach(() => {
  vi.unstubAllGlobals();
  delete globalThis.__LR_BACKEND_PORT__;
});

describe('apiFetch', () => {
  it.each([
    { path: '/health', port: undefined, url: 'http://127.0.0.1:8001/health' },
    { path: 'queue?status=pending', port: undefined, url: 'http://127.0.0.1:8001/queue?status=pending' },
    { path: '/dirs', port: 18001, url: 'http://127.0.0.1:18001/dirs' },
    { path: '/dirs', port: 70000, url: 'http://127.0.0.1:8001/dirs' },
    { path: '/dirs', port: '9000', url: 'http://127.0.0.1:8001/dirs' },
  ])('$path with port $port → $url', async ({ path, port, url }) => {
    (globalThis as Record<string, unknown>).__LR_BACKEND_PORT__ = port;
    const fetch = vi.fn(async () => new Response('{}'));
    vi.stubGlobal('fetch', fetch);
    await apiFetch(path, { method: 'GET' });
    expect(fetch).toHaveBeenCalledWith(url, { method: 'GET' });
  });
});

describe('apiJson', () => {
  it.each([
    { status: 200, body: '{"ok":true}', want: { ok: true } },
    { status: 204, body: '', want: null },
    { status: 422, body: '{"detail":"path must be absolute"}', error: '422 path must be absolute' },
    { status: 500, body: '{"error":"database is locked"}', error: '500 database is locked' },
    { status: 502, body: 'Bad gateway', error: '502 Bad gateway' },
  ])('status $status', async ({ status, body, want, error }) => {
    vi.stubGlobal('fetch', async () => new Response(body === '' ? null : body, { status }));
    if (error) {
      const e = await apiJson('/x').catch((x: unknown) => x);
      expect(e).toBeInstanceOf(ApiError);
      expect((e as ApiError).message).toBe(error);
      expect((e as ApiError).status).toBe(status);
    } else {
      expect(await apiJson('/x')).toEqual(want);
    }
  });

  it('lets a network failure through', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(apiJson('/x')).rejects.toThrow('Failed to fetch');
  });
});
