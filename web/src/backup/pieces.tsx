// Pieces of the backup screens that the shared ones do not cover: the page column with its
// title, the queue-state badge, and the verify-size flag both the queue and settings use.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { settings } from './backendApi';
import { stateColours, stateLabel } from './queueView';

export function BackupPage({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div style={{ maxWidth: 1100, margin: '0 auto' }}>
      <h2 style={{ fontSize: 22, fontWeight: 700, margin: '0 0 16px' }}>{title}</h2>
      {children}
    </div>
  );
}

export function StatusBadge({ state }: { state: string }) {
  const c = stateColours(state);
  return (
    <span
      data-state={state}
      style={{
        display: 'inline-block',
        padding: '1px 8px',
        borderRadius: 999,
        border: `1px solid ${c.border}`,
        background: c.background,
        color: c.text,
        fontSize: 12,
        fontWeight: 700,
      }}
    >
      {stateLabel(state)}
    </span>
  );
}

export const mono = 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace';

export interface VerifySize {
  value: boolean;
  loading: boolean;
  saving: boolean;
  change: (next: boolean) => void;
}

// The backend's verify-size flag: read once (false when that fails); a change shows at once
// and is put back when the backend does not take it.
export function useVerifySize(): VerifySize {
  const [value, setValue] = useState(false);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    settings
      .verifySize()
      .then((v) => alive.current && setValue(v))
      .catch(() => alive.current && setValue(false))
      .finally(() => alive.current && setLoading(false));
    return () => {
      alive.current = false;
    };
  }, []);
  const change = useCallback((next: boolean) => {
    setValue(next);
    setSaving(true);
    settings
      .setVerifySize(next)
      .catch(() => alive.current && setValue(!next))
      .finally(() => alive.current && setSaving(false));
  }, []);
  return { value, loading, saving, change };
}
