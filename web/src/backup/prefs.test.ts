import { describe, expect, test } from 'vitest';
import {
  KEYS, readHideDone, readIncludeSummary, readSendDiagnostics, readStartOnLogin, writeHideDone,
  writeSettingsPrefs, type KeyValueStore,
} from './prefs';

function store(init: Record<string, string> = {}): KeyValueStore & { data: Record<string, string> } {
  const data = { ...init };
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = v;
    },
  };
}
const broken: KeyValueStore = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('quota');
  },
};

describe('reading', () => {
  test.each<{ name: string; read: (s: KeyValueStore | null) => boolean; init: Record<string, string>; want: boolean }>([
    { name: 'hideDone missing', read: readHideDone, init: {}, want: true },
    { name: 'hideDone false', read: readHideDone, init: { [KEYS.hideDone]: 'false' }, want: false },
    { name: 'hideDone true', read: readHideDone, init: { [KEYS.hideDone]: 'true' }, want: true },
    { name: 'sendDiagnostics missing everywhere', read: readSendDiagnostics, init: {}, want: true },
    { name: 'sendDiagnostics from the first key', read: readSendDiagnostics,
      init: { [KEYS.sendDiagnostics]: 'false', [KEYS.includeLog]: 'true' }, want: false },
    { name: 'sendDiagnostics from the first mirror present', read: readSendDiagnostics,
      init: { [KEYS.includeLog]: 'false', [KEYS.attachLogSnippets]: 'true' }, want: false },
    { name: 'sendDiagnostics from the last mirror', read: readSendDiagnostics,
      init: { [KEYS.attachLogSnippets]: 'false' }, want: false },
    { name: 'sendDiagnostics junk means off', read: readSendDiagnostics, init: { [KEYS.sendDiagnostics]: 'yes' }, want: false },
    { name: 'startOnLogin missing', read: readStartOnLogin, init: {}, want: true },
    { name: 'startOnLogin false', read: readStartOnLogin, init: { [KEYS.startOnLogin]: 'false' }, want: false },
    { name: 'includeSummary missing', read: readIncludeSummary, init: {}, want: true },
    { name: 'includeSummary false', read: readIncludeSummary, init: { [KEYS.includeSummary]: 'false' }, want: false },
    { name: 'includeSummary junk keeps the default', read: readIncludeSummary, init: { [KEYS.includeSummary]: '0' }, want: true },
  ])('$name', ({ read, init, want }) => {
    expect(read(store(init))).toBe(want);
  });

  test.each([readHideDone, readSendDiagnostics, readStartOnLogin, readIncludeSummary])(
    'unreadable storage counts as missing (%#)', (read) => {
      expect(read(broken)).toBe(true);
      expect(read(null)).toBe(true);
    });
});

describe('writing', () => {
  test('the settings preferences write all four keys, mirrors following send-diagnostics', () => {
    const s = store();
    writeSettingsPrefs(s, false, true);
    expect(s.data).toEqual({
      [KEYS.sendDiagnostics]: 'false',
      [KEYS.startOnLogin]: 'true',
      [KEYS.includeLog]: 'false',
      [KEYS.attachLogSnippets]: 'false',
    });
    expect(readSendDiagnostics(s)).toBe(false);
  });
  test('hideDone round trip', () => {
    const s = store();
    writeHideDone(s, false);
    expect(s.data[KEYS.hideDone]).toBe('false');
    expect(readHideDone(s)).toBe(false);
  });
  test('a refusing store is silent', () => {
    expect(() => writeSettingsPrefs(broken, true, true)).not.toThrow();
    expect(() => writeHideDone(broken, true)).not.toThrow();
  });
});
