// One helper per backend resource the backup screens use. Each throws an Error whose message
// is the text the screen shows.
import { apiFetch } from '../api';
import type { Bucket, QueueRow } from './queueView';
import { queuePath } from './queueView';

const uncached: RequestInit = { cache: 'no-store' };

function postJson(body: unknown): RequestInit {
  return { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

async function okOrThrow(res: Response, what: string): Promise<Response> {
  if (!res.ok) throw new Error(`${what}${res.status}`);
  return res;
}

// ---- user ----

export async function getUserMe(): Promise<unknown> {
  const res = await apiFetch('/v2/user/me', uncached);
  return okOrThrow(res, 'GET /v2/user/me failed: ').then((r) => r.json());
}

// ---- watched folders ----

export interface WatchedFolder {
  path: string;
  recursive: boolean;
}

export const dirs = {
  async list(): Promise<WatchedFolder[]> {
    const res = await okOrThrow(await apiFetch('/dirs', uncached), 'GET /dirs failed: ');
    const body: unknown = await res.json();
    return Array.isArray(body) ? (body as WatchedFolder[]) : [];
  },
  async add(path: string, recursive: boolean): Promise<void> {
    await okOrThrow(await apiFetch('/dirs', postJson({ path, recursive })), 'POST /dirs failed: ');
  },
  // The answer's status is not looked at; an answer that is not JSON throws.
  async remove(path: string): Promise<void> {
    const res = await apiFetch(`/dirs?path=${encodeURIComponent(path)}`, { method: 'DELETE' });
    await res.json();
  },
  async rescan(path: string): Promise<void> {
    await apiFetch('/dirs/rescan', postJson({ path }));
  },
};

// ---- queue ----

export const queue = {
  async page(bucket: Bucket, limit: number, offset: number): Promise<QueueRow[]> {
    const res = await okOrThrow(await apiFetch(queuePath(bucket, limit, offset), uncached),
      `GET /queue (${bucket}) failed: `);
    const body = (await res.json()) as { rows?: unknown };
    return Array.isArray(body?.rows) ? (body.rows as QueueRow[]) : [];
  },
  async requeueErrors(): Promise<number> {
    const res = await okOrThrow(
      await apiFetch('/queue/requeue_errors', { method: 'POST', headers: { 'Content-Type': 'application/json' } }),
      'requeue failed: ');
    const body = (await res.json()) as { requeued?: number };
    return body?.requeued ?? 0;
  },
};

// ---- settings ----

export const settings = {
  async verifySize(): Promise<boolean> {
    const res = await okOrThrow(await apiFetch('/settings/verify_size', uncached), 'GET /settings/verify_size failed: ');
    return ((await res.json()) as { verify_size?: unknown })?.verify_size === true;
  },
  async setVerifySize(on: boolean): Promise<void> {
    await okOrThrow(await apiFetch('/settings/verify_size', postJson({ verify_size: on })),
      'POST /settings/verify_size failed: ');
  },
  // A non-2xx answer reads as no policy (the screen shows "unique").
  async restoreConflict(): Promise<unknown> {
    const res = await apiFetch('/settings/restore_conflict', uncached);
    if (!res.ok) return null;
    return ((await res.json()) as { policy?: unknown })?.policy ?? null;
  },
  async setRestoreConflict(policy: string): Promise<void> {
    await apiFetch('/settings/restore_conflict', postJson({ policy }));
  },
  async fileTypes(): Promise<string[]> {
    const res = await okOrThrow(await apiFetch('/settings/filetypes', uncached), 'GET /settings/filetypes ');
    const exts = ((await res.json()) as { exts?: unknown })?.exts;
    return Array.isArray(exts) ? (exts as string[]) : [];
  },
  // Answers the stored list, or null when the answer carries none.
  async saveFileTypes(list: string[]): Promise<string[] | null> {
    const res = await okOrThrow(await apiFetch('/settings/filetypes', postJson(list)), 'POST /settings/filetypes ');
    const exts = ((await res.json()) as { exts?: unknown })?.exts;
    return Array.isArray(exts) ? (exts as string[]) : null;
  },
};

// ---- verification ----

// Any JSON object the route answers with, whatever its "ok"; a failed call throws.
export async function verificationStatus(): Promise<Record<string, unknown>> {
  const res = await okOrThrow(await apiFetch('/verification/status', uncached), 'GET /verification/status failed: ');
  const body: unknown = await res.json();
  if (!body || typeof body !== 'object') throw new Error('no verification status');
  return body as Record<string, unknown>;
}
