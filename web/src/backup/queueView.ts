// What the queue screen shows, computed from the lists it fetched: pure, so the screen only
// renders.

export type Bucket = 'pending' | 'uploading' | 'done' | 'error';
export type Filter = 'all' | Bucket;
export type QueueState = 'pending' | 'claimed' | 'ticketing' | 'ready' | 'uploading' | 'done' | 'error';

export interface QueueRow {
  id?: number | null;
  path?: string | null;
  status?: string | null;
  error?: string | null;
}

export interface ShownRow {
  key: string;
  path: string | null;
  state: string;
  error: string | null;
}

export type BucketLists = Record<Bucket, QueueRow[]>;

export const BUCKETS: readonly Bucket[] = ['pending', 'uploading', 'done', 'error'];
export const PAGE_SIZES: readonly number[] = [50, 100, 250, 500, 1000];
export const DEFAULT_PAGE_SIZE = 250;

export const FILTERS: readonly { filter: Filter; label: string }[] = [
  { filter: 'all', label: 'All' },
  { filter: 'pending', label: 'Queued' },
  { filter: 'uploading', label: 'Uploading' },
  { filter: 'done', label: 'Done' },
  { filter: 'error', label: 'Error' },
];

// Lower first in the "All" view.
const STATE_ORDER: Record<string, number> = {
  uploading: 0, ready: 1, ticketing: 2, claimed: 3, pending: 4, error: 5, done: 6,
};

export function emptyLists(): BucketLists {
  return { pending: [], uploading: [], done: [], error: [] };
}

export function queuePath(bucket: Bucket, limit: number, offset: number): string {
  const q = new URLSearchParams({ status: bucket, limit: String(limit), offset: String(offset), order: 'oldest' });
  return `/queue?${q.toString()}`;
}

// Two rows are the same when they share an id, else a path, else a state and an error.
function identity(row: ShownRow, id: number | null | undefined): string {
  if (id !== null && id !== undefined) return `id:${id}`;
  if (row.path) return `path:${row.path}`;
  return `state:${row.state}\u0000${row.error ?? ''}`;
}

export function rowsToShow(filter: Filter, lists: BucketLists, hideDone: boolean): ShownRow[] {
  const tagged: { row: ShownRow; id: number | null | undefined; order: number }[] = [];
  for (const bucket of filter === 'all' ? BUCKETS : [filter]) {
    for (const r of lists[bucket]) {
      const state = r.status || bucket;
      const row: ShownRow = { key: '', path: r.path ?? null, state, error: r.error ?? null };
      tagged.push({ row, id: r.id, order: STATE_ORDER[state] ?? STATE_ORDER.done + 1 });
    }
  }
  // Array.prototype.sort is stable, so rows of one state keep their fetched order.
  if (filter === 'all') tagged.sort((a, b) => a.order - b.order);
  const seen = new Set<string>();
  const out: ShownRow[] = [];
  for (const t of tagged) {
    const key = identity(t.row, t.id);
    if (seen.has(key)) continue;
    seen.add(key);
    if (hideDone && t.row.state === 'done') continue;
    out.push({ ...t.row, key });
  }
  return out;
}

// Counts of what was fetched, not of the whole queue.
export function tabCounts(lists: BucketLists): Record<Filter, number> {
  const c = {
    pending: lists.pending.length,
    uploading: lists.uploading.length,
    done: lists.done.length,
    error: lists.error.length,
  };
  return { all: c.pending + c.uploading + c.done + c.error, ...c };
}

export function canPagePrev(filter: Filter, offset: number): boolean {
  return filter !== 'all' && offset > 0;
}

export function canPageNext(filter: Filter, shown: number, pageSize: number): boolean {
  return filter !== 'all' && shown >= pageSize;
}

export function prevOffset(offset: number, pageSize: number): number {
  return Math.max(0, offset - pageSize);
}

// The filter a Left or Right arrow key moves to from the focused tab; no wrap-around.
export function tabAfterKey(current: Filter, key: string): Filter {
  const i = FILTERS.findIndex((f) => f.filter === current);
  if (key === 'ArrowRight' && i < FILTERS.length - 1) return FILTERS[i + 1].filter;
  if (key === 'ArrowLeft' && i > 0) return FILTERS[i - 1].filter;
  return current;
}

export type QueueHint = 'b2' | 'cors';

export function errorHints(message: string): QueueHint[] {
  const hints: QueueHint[] = [];
  if (message.toLowerCase().includes('missing b2_bucket')) hints.push('b2');
  if (message.includes('CORS') || message.includes('Access-Control-Allow-Origin')) hints.push('cors');
  return hints;
}

export interface Colours {
  background: string;
  text: string;
  border: string;
}

// The status badge of each queue state.
export const STATE_COLOURS: Record<QueueState, Colours> = {
  pending: { background: '#93c5fd', text: '#111827', border: '#60a5fa' },
  claimed: { background: '#e5e7eb', text: '#111827', border: '#d1d5db' },
  ticketing: { background: '#c4b5fd', text: '#111827', border: '#a78bfa' },
  ready: { background: '#86efac', text: '#111827', border: '#22c55e' },
  uploading: { background: '#f59e0b', text: '#111827', border: '#d97706' },
  done: { background: '#16a34a', text: '#ffffff', border: '#15803d' },
  error: { background: '#dc2626', text: '#ffffff', border: '#b91c1c' },
};

// A selected tab is filled with `background` and written in `text`; every tab but "All"
// carries an inner outline in `border`.
export const TAB_COLOURS: Record<Filter, Colours & { outline: boolean }> = {
  all: { background: '#111827', text: '#ffffff', border: '#111827', outline: false },
  pending: { background: '#93c5fd', text: '#111827', border: '#60a5fa', outline: true },
  uploading: { background: '#f59e0b', text: '#92400e', border: '#d97706', outline: true },
  done: { background: '#16a34a', text: '#ffffff', border: '#15803d', outline: true },
  error: { background: '#dc2626', text: '#ffffff', border: '#b91c1c', outline: true },
};

// The badge of a state name the table does not know is drawn like "claimed".
export function stateColours(state: string): Colours {
  return STATE_COLOURS[state as QueueState] ?? STATE_COLOURS.claimed;
}

export function stateLabel(state: string): string {
  return state ? state[0].toUpperCase() + state.slice(1) : state;
}

// True when a fetched list shows the same as the one on screen, so a poll that brings
// nothing new does not re-render a table of thousands of rows.
export function sameRows(a: readonly QueueRow[], b: readonly QueueRow[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((r, i) => {
    const o = b[i];
    return r.id === o.id && r.path === o.path && r.status === o.status && r.error === o.error;
  });
}

// The lists after a fetch of some buckets; the same object when nothing shown changed.
export function mergeLists(prev: BucketLists, fresh: Partial<BucketLists>): BucketLists {
  const changed = (Object.keys(fresh) as Bucket[]).filter((b) => !sameRows(prev[b], fresh[b] ?? []));
  if (changed.length === 0) return prev;
  const next = { ...prev };
  for (const b of changed) next[b] = fresh[b] ?? [];
  return next;
}
