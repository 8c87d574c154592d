// The only module that knows where the backend listens. Every screen reaches the backend
// through apiFetch (or apiJson on top of it); nothing else builds backend URLs.

const DEFAULT_PORT = 8001;

declare global {
  // Set by the desktop shell (from LR_BACKEND_PORT, the variable the backend itself honours)
  // before any page script runs, so that a backend on another port can be used in tests.
  var __LR_BACKEND_PORT__: number | undefined;
}

function backendPort(): number {
  const p = globalThis.__LR_BACKEND_PORT__;
  return typeof p === 'number' && Number.isInteger(p) && p > 0 && p < 65536 ? p : DEFAULT_PORT;
}

export function apiBase(): string {
  return `http://127.0.0.1:${backendPort()}`;
}

export function apiUrl(path: string): string {
  return apiBase() + (path.startsWith('/') ? path : '/' + path);
}

export function apiFetch(path: string, init?: RequestInit): Promise<Response> {
  return fetch(apiUrl(path), init);
}

// An answer outside 2xx, with the backend's own explanation when it sent one.
export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, message: string, body: unknown) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

function detailOf(body: unknown): string | null {
  if (body && typeof body === 'object') {
    const o = body as Record<string, unknown>;
    for (const key of ['detail', 'error', 'message']) {
      const v = o[key];
      if (typeof v === 'string' && v.trim() !== '') return v;
    }
  }
  return null;
}

// Fetches and parses JSON; a non-2xx answer throws ApiError carrying the body's "detail"
// (or "error"/"message") text, a network failure throws the browser's own TypeError.
export async function apiJson<T = unknown>(path: string, init?: RequestInit): Promise<T> {
  const res = await apiFetch(path, { cache: 'no-store', ...init });
  const text = await res.text();
  let body: unknown = null;
  if (text !== '') {
    try {
      body = JSON.parse(text);
    } catch {
      body = text;
    }
  }
  if (!res.ok) {
    const detail = detailOf(body) ?? (typeof body === 'string' && body !== '' ? body : res.statusText);
    throw new ApiError(res.status, `${res.status} ${detail}`.trim(), body);
  }
  return body as T;
}

// JSON body helper for POST/PUT/PATCH/DELETE calls.
export function jsonInit(method: string, body?: unknown): RequestInit {
  return body === undefined
    ? { method }
    : { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}
