import { useCallback, useEffect, useRef, useState } from 'react';

export interface Polled<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  refresh: () => void;
}

// Runs `load` now and then every `intervalMs` (no polling when intervalMs is 0). A slow
// answer never overtakes a newer one, and nothing is set after the component is gone.
// `deps` restart the polling (for example when a filter changes).
export function usePolled<T>(load: () => Promise<T>, intervalMs: number, deps: readonly unknown[] = []): Polled<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const loadRef = useRef(load);
  loadRef.current = load;
  const seq = useRef(0);
  const alive = useRef(true);

  const run = useCallback(() => {
    const mine = ++seq.current;
    setLoading(true);
    loadRef
      .current()
      .then((v) => {
        if (!alive.current || mine !== seq.current) return;
        setData(v);
        setError(null);
      })
      .catch((e) => {
        if (!alive.current || mine !== seq.current) return;
        setError(e);
      })
      .finally(() => {
        if (alive.current && mine === seq.current) setLoading(false);
      });
  }, []);

  useEffect(() => {
    alive.current = true;
    run();
    const timer = intervalMs > 0 ? setInterval(run, intervalMs) : undefined;
    return () => {
      alive.current = false;
      if (timer) clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [run, intervalMs, ...deps]);

  return { data, error, loading, refresh: run };
}
