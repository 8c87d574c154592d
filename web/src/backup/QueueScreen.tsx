import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { alertDialog, confirmDialog } from '../shell';
import { Card } from '../ui/Card';
import { usePolled } from '../ui/usePolled';
import { button, colors } from '../ui/theme';
import { queue } from './backendApi';
import { BackupPage, mono, StatusBadge, useVerifySize } from './pieces';
import { readHideDone, writeHideDone, pageStore } from './prefs';
import { QueueTabs } from './QueueTabs';
import {
  BUCKETS, canPageNext, canPagePrev, DEFAULT_PAGE_SIZE, emptyLists, errorHints, mergeLists, PAGE_SIZES, prevOffset, rowsToShow,
  tabCounts, type BucketLists, type Filter,
} from './queueView';

const POLL_MS = 1000;
const errorMessage = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function QueueScreen() {
  const [filter, setFilter] = useState<Filter>('all');
  const [pageSize, setPageSize] = useState(DEFAULT_PAGE_SIZE);
  const [offsets, setOffsets] = useState<Record<Filter, number>>({ all: 0, pending: 0, uploading: 0, done: 0, error: 0 });
  const [hideDone, setHideDone] = useState(() => readHideDone(pageStore()));
  const [error, setError] = useState('');
  const verify = useVerifySize();
  const [lists, setLists] = useState<BucketLists>(emptyLists);
  const offset = offsets[filter];
  const query = `${filter}|${pageSize}|${offset}`;
  const currentQuery = useRef(query);
  currentQuery.current = query;
  // One fetch at a time per query: on a slow backend the polls wait for each other instead
  // of piling up, and an answer for a query no longer shown is dropped.
  const inFlight = useRef<{ query: string; done: Promise<void> } | null>(null);

  // A change of what is asked clears the error; polling alone never does.
  useEffect(() => setError(''), [query]);

  const fetchShown = async () => {
    const buckets = filter === 'all' ? BUCKETS : [filter];
    const answers = await Promise.allSettled(buckets.map((b) => queue.page(b, pageSize, offset)));
    if (currentQuery.current !== query) return;
    const fresh: Partial<BucketLists> = {};
    let failure: unknown = null;
    answers.forEach((a, i) => {
      if (a.status === 'fulfilled') fresh[buckets[i]] = a.value;
      else failure ??= a.reason;
    });
    setLists((prev) => mergeLists(prev, fresh));
    if (failure) setError(errorMessage(failure));
  };
  usePolled(() => {
    if (inFlight.current?.query !== query) {
      const done = fetchShown().finally(() => {
        if (inFlight.current?.done === done) inFlight.current = null;
      });
      inFlight.current = { query, done };
    }
    return inFlight.current.done;
  }, POLL_MS, [query]);

  const rows = useMemo(() => rowsToShow(filter, lists, hideDone), [filter, lists, hideDone]);
  const counts = tabCounts(lists);

  const setOffset = (v: number) => setOffsets((o) => ({ ...o, [filter]: v }));
  const toggleHideDone = () => {
    writeHideDone(pageStore(), !hideDone);
    setHideDone(!hideDone);
  };
  const requeue = async () => {
    if (!(await confirmDialog('Requeue all errored files?'))) return;
    let message: string;
    try {
      message = `Requeued ${await queue.requeueErrors()} file(s)`;
    } catch (e) {
      message = (e instanceof Error && e.message) || 'Requeue failed';
    }
    await alertDialog(message);
  };

  return (
    <BackupPage title="Queue">
      <Card>
        <div style={{ display: 'flex', alignItems: 'center', gap: 12, flexWrap: 'wrap', marginBottom: 12 }}>
          <QueueTabs value={filter} counts={counts} onChange={setFilter} />
          <div style={{ marginLeft: 'auto', display: 'flex', alignItems: 'center', gap: 12 }}>
            {filter === 'error' && (
              <button type="button" style={button} onClick={requeue}>Requeue errored files</button>
            )}
            <label>
              <input type="checkbox" checked={verify.value} onChange={(e) => verify.change(e.target.checked)} />
              {' Verify uploads (HEAD)'}
            </label>
            <label>
              Page size:{' '}
              <select value={pageSize} onChange={(e) => setPageSize(Number(e.target.value))}>
                {PAGE_SIZES.map((n) => <option key={n} value={n}>{n}</option>)}
              </select>
            </label>
            <button type="button" style={button} onClick={toggleHideDone}
              title={hideDone ? "Show 'Done' entries again" : "UI-only: hides 'Done' entries from this view"}>
              {hideDone ? 'Show done' : 'Clear done'}
            </button>
          </div>
        </div>
        {error && <QueueError message={error} />}
        <QueueTable rows={rows} />
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 12 }}>
          <button type="button" style={button} disabled={!canPagePrev(filter, offset)}
            onClick={() => setOffset(prevOffset(offset, pageSize))}>Prev</button>
          <button type="button" style={button} disabled={!canPageNext(filter, rows.length, pageSize)}
            onClick={() => setOffset(offset + pageSize)}>Next</button>
          <span>Page offset: {offset}</span>
        </div>
      </Card>
    </BackupPage>
  );
}

function QueueError({ message }: { message: string }) {
  const hints = errorHints(message);
  return (
    <div role="alert" style={{ background: colors.errorBg, color: colors.errorText, borderRadius: 8, padding: '10px 12px', marginBottom: 12 }}>
      <strong>Queue error</strong>
      <div>{message}</div>
      {hints.includes('b2') && (
        <div>Hint: B2 is not configured on this device. The uploader will keep failing until it’s set; we should pause the worker or mark items error until config exists.</div>
      )}
      {hints.includes('cors') && (
        <div>
          Hint: this call bypassed the app proxy and hit 127.0.0.1 directly. Let’s make sure<code>apiFetch</code> is
          used everywhere and its dev fallback is correct.
        </div>
      )}
    </div>
  );
}

const QueueTable = memo(function QueueTable({ rows }: { rows: ReturnType<typeof rowsToShow> }) {
  if (rows.length === 0) return <p style={{ margin: 0, color: colors.muted }}>No items.</p>;
  return (
    <table style={{ width: '100%', borderCollapse: 'collapse', tableLayout: 'fixed' }}>
      <thead>
        <tr style={{ textAlign: 'left' }}>
          <th>Filename</th>
          <th style={{ width: '40%' }}>Status</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.key}>
            <td style={{ fontFamily: mono, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}
              title={r.path ?? undefined}>
              {r.path || '(no path)'}
            </td>
            <td>
              <StatusBadge state={r.state} />
              {r.state === 'error' && r.error && (
                <span style={{ color: '#dc2626', fontSize: 12, marginLeft: 6 }}>{`— ${r.error}`}</span>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
});
