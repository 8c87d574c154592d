// @vitest-environment jsdom
import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePolled } from './usePolled';

// Each call of the load function hands out a promise the test settles by hand.
function answers() {
  const pending: { resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
  const load = vi.fn(() => new Promise<string>((resolve, reject) => pending.push({ resolve, reject })));
  const settle = async (i: number, v: string | Error) => {
    await act(async () => (v instanceof Error ? pending[i].reject(v) : pending[i].resolve(v)));
  };
  return { load, settle, calls: () => load.mock.calls.length };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const tick = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

describe('usePolled', () => {
  it('takes an answer that comes after the next poll has started', async () => {
    const a = answers();
    const { result } = renderHook(() => usePolled(a.load, 1000));
    await tick(1000);
    expect(a.calls()).toBe(2);
    await a.settle(0, 'first');
    expect(result.current.data).toBe('first');
    expect(result.current.loading).toBe(false);
    await a.settle(1, 'second');
    expect(result.current.data).toBe('second');
  });

  it('drops an answer that arrives after a newer one was taken, value or failure', async () => {
    const a = answers();
    const { result } = renderHook(() => usePolled(a.load, 1000));
    await tick(2000);
    expect(a.calls()).toBe(3);
    await a.settle(1, 'second');
    await a.settle(0, 'first, late');
    expect(result.current.data).toBe('second');
    await a.settle(2, new Error('down'));
    expect(result.current.error).toEqual(new Error('down'));
    expect(result.current.data).toBe('second');
    await tick(1000);
    await a.settle(3, 'back');
    expect([result.current.data, result.current.error]).toEqual(['back', null]);
  });

  it('drops the answers of requests made before the deps changed, and restarts the timer', async () => {
    const a = answers();
    const { result, rerender } = renderHook(({ filter }) => usePolled(a.load, 1000, [filter]), {
      initialProps: { filter: 'all' },
    });
    await tick(600);
    rerender({ filter: 'done' });
    expect(a.calls()).toBe(2);
    await tick(600);
    expect(a.calls()).toBe(2);
    await a.settle(0, 'all');
    expect(result.current.data).toBeUndefined();
    await a.settle(1, 'done');
    expect(result.current.data).toBe('done');
    await tick(400);
    expect(a.calls()).toBe(3);
  });

  it('sets nothing and stops polling once unmounted', async () => {
    const a = answers();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { result, unmount } = renderHook(() => usePolled(a.load, 1000));
    unmount();
    await a.settle(0, 'late');
    await tick(3000);
    expect(a.calls()).toBe(1);
    expect(result.current.data).toBeUndefined();
    expect(err).not.toHaveBeenCalled();
    err.mockRestore();
  });

  it('turns a load that throws at once into an error', async () => {
    const { result } = renderHook(() => usePolled(() => {
      throw new Error('no backend');
    }, 0));
    await act(async () => {});
    expect(result.current.error).toEqual(new Error('no backend'));
    expect(result.current.loading).toBe(false);
  });
});
