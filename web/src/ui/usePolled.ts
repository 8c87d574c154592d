import { useCallback, useEffect, useRef, useState } from 'react';

export interface Polled<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  refresh: () => void;
}

// Runs `load` now and then every `intervalMs` (no polling when intervalMs is 0); `deps`
// restart the polling (for example when a filter changes). On a slow backend answers may come
// back after the next poll has started, or out of order. Every answer is taken unless a newer
// request's answer has already been taken, or it answers a request made before the last
// change of `deps`; nothing is set after the component is gone.
export function usePolled<T>(load: () => Promise<T>, intervalMs: number, deps: readonly unknown[] = []): Polled<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const loadRef = useRef(load);
  loadRef.current = load;
  const seq = useRef(0);
  const taken = useRef(0);
  const generation = useRef(0);
  const alive = useRef(true);

  const run = useCallback(() => {
    const mine = ++seq.current;
    const gen = generation.current;
    const current = () => alive.current && gen === generation.current && mine > taken.current;
    setLoading(true);
    let answer: Promise<T>;
    try {
      answer = loadRef.current();
    } catch (e) {
      answer = Promise.reject(e);
    }
    answer.then(
      (v) => {
        if (!current()) return;
        taken.current = mine;
        setData(v);
        setError(null);
        setLoading(false);
      },
      (e) => {
        if (!current()) return;
        taken.current = mine;
        setError(e);
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    generation.current++;
    taken.current = seq.current;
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
