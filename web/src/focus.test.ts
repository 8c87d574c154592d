import { describe, expect, it, vi } from 'vitest';
import { addFocusListener, notifyFocus } from './focus';

describe('focus listeners', () => {
  it('runs every listener once per focus, survives a throwing one, and stops after removal', () => {
    vi.stubGlobal('window', { addEventListener: vi.fn() });
    const seen: string[] = [];
    const offA = addFocusListener(() => seen.push('a'));
    const offBad = addFocusListener(() => {
      throw new Error('screen gone');
    });
    const offB = addFocusListener(() => seen.push('b'));
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    notifyFocus();
    expect(seen).toEqual(['a', 'b']);
    expect(err).toHaveBeenCalledTimes(1);
    offA();
    notifyFocus();
    expect(seen).toEqual(['a', 'b', 'b']);
    offBad();
    offB();
    notifyFocus();
    expect(seen).toEqual(['a', 'b', 'b']);
    expect((window.addEventListener as ReturnType<typeof vi.fn>).mock.calls).toEqual([['focus', notifyFocus]]);
    vi.unstubAllGlobals();
  });
});
