import { describe, expect, test } from 'vitest';
import {
  canPageNext, canPagePrev, emptyLists, errorHints, mergeLists, prevOffset, queuePath, rowsToShow, tabAfterKey, tabCounts,
  type BucketLists, type Filter, type QueueRow,
} from './queueView';

function lists(parts: Partial<BucketLists>): BucketLists {
  return { ...emptyLists(), ...parts };
}
const states = (rows: { state: string }[]) => rows.map((r) => r.state);
const paths = (rows: { path: string | null }[]) => rows.map((r) => r.path);

describe('rowsToShow', () => {
  const all = lists({
    pending: [{ id: 1, path: '/p1', status: 'pending' }, { id: 2, path: '/p2' }],
    uploading: [
      { id: 3, path: '/c', status: 'claimed' }, { id: 4, path: '/u', status: 'uploading' },
      { id: 5, path: '/r', status: 'ready' }, { id: 6, path: '/t', status: 'ticketing' },
      { id: 7, path: '/u2', status: 'uploading' },
    ],
    done: [{ id: 8, path: '/d', status: 'done' }],
    error: [{ id: 9, path: '/e', status: 'error', error: 'not_found' }],
  });

  test('All orders by state, equal states keep their fetched order', () => {
    const rows = rowsToShow('all', all, false);
    expect(states(rows)).toEqual(['uploading', 'uploading', 'ready', 'ticketing', 'claimed', 'pending', 'pending', 'error', 'done']);
    expect(paths(rows).slice(0, 2)).toEqual(['/u', '/u2']);
    expect(paths(rows).slice(5, 7)).toEqual(['/p1', '/p2']);
  });

  test('a row without status takes its bucket name', () => {
    expect(rowsToShow('pending', all, false)[1]).toMatchObject({ path: '/p2', state: 'pending' });
  });

  test.each([
    { name: 'hide-done drops done rows', filter: 'all' as Filter, hide: true, want: 8 },
    { name: 'show done', filter: 'all' as Filter, hide: false, want: 9 },
    { name: 'a page of only done rows is empty when hidden', filter: 'done' as Filter, hide: true, want: 0 },
    { name: 'one filter shows only its bucket', filter: 'uploading' as Filter, hide: true, want: 5 },
  ])('$name', ({ filter, hide, want }) => {
    expect(rowsToShow(filter, all, hide)).toHaveLength(want);
  });

  test.each<{ name: string; l: Partial<BucketLists>; want: [string | null, string][] }>([
    {
      name: 'same id in two buckets keeps the one that sorts first',
      l: { done: [{ id: 1, path: '/a', status: 'done' }], uploading: [{ id: 1, path: '/a', status: 'uploading' }] },
      want: [['/a', 'uploading']],
    },
    {
      name: 'no id: same path is the same row',
      l: { pending: [{ path: '/a' }, { path: '/a', status: 'pending' }], error: [{ path: '/b', status: 'error' }] },
      want: [['/a', 'pending'], ['/b', 'error']],
    },
    {
      name: 'no id or path: same state and error',
      l: { error: [{ error: 'x' }, { error: 'x' }, { error: 'y' }] },
      want: [[null, 'error'], [null, 'error']],
    },
    {
      name: 'different ids with the same path stay apart',
      l: { pending: [{ id: 1, path: '/a' }, { id: 2, path: '/a' }] },
      want: [['/a', 'pending'], ['/a', 'pending']],
    },
  ])('de-duplication: $name', ({ l, want }) => {
    const rows = rowsToShow('all', lists(l), false);
    expect(rows.map((r) => [r.path, r.state])).toEqual(want);
    expect(new Set(rows.map((r) => r.key)).size).toBe(rows.length);
  });
});

test('tab counts are what was fetched', () => {
  const rows = (n: number): QueueRow[] => Array.from({ length: n }, (_, i) => ({ id: i }));
  expect(tabCounts(lists({ pending: rows(250), uploading: rows(3), error: rows(1) }))).toEqual({
    all: 254, pending: 250, uploading: 3, done: 0, error: 1,
  });
});

describe('paging', () => {
  test.each([
    { filter: 'all' as Filter, offset: 500, shown: 1000, size: 250, prev: false, next: false },
    { filter: 'pending' as Filter, offset: 0, shown: 250, size: 250, prev: false, next: true },
    { filter: 'pending' as Filter, offset: 250, shown: 249, size: 250, prev: true, next: false },
    { filter: 'done' as Filter, offset: 50, shown: 0, size: 50, prev: true, next: false },
  ])('$filter offset $offset shown $shown of $size', ({ filter, offset, shown, size, prev, next }) => {
    expect(canPagePrev(filter, offset)).toBe(prev);
    expect(canPageNext(filter, shown, size)).toBe(next);
  });
  test.each([
    { offset: 500, size: 250, want: 250 },
    { offset: 100, size: 250, want: 0 },
    { offset: 0, size: 50, want: 0 },
  ])('prev from $offset by $size', ({ offset, size, want }) => {
    expect(prevOffset(offset, size)).toBe(want);
  });
});

test('queue path carries the four parameters in order', () => {
  expect(queuePath('uploading', 1000, 250)).toBe('/queue?status=uploading&limit=1000&offset=250&order=oldest');
});

test.each([
  { from: 'all' as Filter, key: 'ArrowRight', want: 'pending' },
  { from: 'all' as Filter, key: 'ArrowLeft', want: 'all' },
  { from: 'error' as Filter, key: 'ArrowRight', want: 'error' },
  { from: 'done' as Filter, key: 'ArrowLeft', want: 'uploading' },
  { from: 'done' as Filter, key: 'Enter', want: 'done' },
])('tab key $key from $from', ({ from, key, want }) => {
  expect(tabAfterKey(from, key)).toBe(want);
});

test.each([
  { msg: 'GET /queue (pending) failed: 500', want: [] },
  { msg: 'missing b2_bucket in env', want: ['b2'] },
  { msg: 'blocked by CORS policy', want: ['cors'] },
  { msg: 'No Access-Control-Allow-Origin header; Missing B2_BUCKET', want: ['b2', 'cors'] },
  { msg: 'cors', want: [] },
])('error hints for "$msg"', ({ msg, want }) => {
  expect(errorHints(msg)).toEqual(want);
});

describe('mergeLists', () => {
  const base = lists({ pending: [{ id: 1, path: '/a', status: 'pending' }], done: [{ id: 2, path: '/b', status: 'done' }] });
  test.each<{ name: string; fresh: Partial<BucketLists>; same: boolean; changed: string[] }>([
    { name: 'identical answer keeps the object', fresh: { pending: [{ id: 1, path: '/a', status: 'pending', error: undefined }] }, same: true, changed: [] },
    { name: 'a state change', fresh: { pending: [{ id: 1, path: '/a', status: 'claimed' }] }, same: false, changed: ['pending'] },
    { name: 'an error text change', fresh: { done: [{ id: 2, path: '/b', status: 'done', error: 'duplicate' }] }, same: false, changed: ['done'] },
    { name: 'a row more', fresh: { done: [{ id: 2, path: '/b', status: 'done' }, { id: 3 }] }, same: false, changed: ['done'] },
    { name: 'emptied', fresh: { pending: [] }, same: false, changed: ['pending'] },
  ])('$name', ({ fresh, same, changed }) => {
    const next = mergeLists(base, fresh);
    expect(next === base).toBe(same);
    for (const b of ['pending', 'uploading', 'done', 'error'] as const) {
      expect(next[b] === base[b]).toBe(!changed.includes(b));
    }
  });
});
