// Preferences of the backup screens in the web view's local storage. A value that cannot be
// read or written counts as missing; nothing is reported.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const KEYS = {
  hideDone: 'lr.queue.hideDone',
  sendDiagnostics: 'lr.settings.sendDiagnostics',
  includeLog: 'lr.settings.feedback.includeLog',
  attachLogSnippets: 'lr.settings.attachRecentLogSnippets',
  startOnLogin: 'lr.settings.startOnLogin.enabled',
  includeSummary: 'lr.settings.feedback.includeSummary',
} as const;

export function read(store: KeyValueStore | null, key: string): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

export function write(store: KeyValueStore | null, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    // Storage full or refused: the preference simply does not survive.
  }
}

// The page's local storage, or null where even reaching it throws.
export function pageStore(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readHideDone(store: KeyValueStore | null): boolean {
  const v = read(store, KEYS.hideDone);
  return v === null ? true : v === 'true';
}

export function writeHideDone(store: KeyValueStore | null, on: boolean): void {
  write(store, KEYS.hideDone, String(on));
}

// The first of the three keys that is present decides.
export function readSendDiagnostics(store: KeyValueStore | null): boolean {
  for (const key of [KEYS.sendDiagnostics, KEYS.includeLog, KEYS.attachLogSnippets]) {
    const v = read(store, key);
    if (v !== null) return v === 'true';
  }
  return true;
}

export function readStartOnLogin(store: KeyValueStore | null): boolean {
  return (read(store, KEYS.startOnLogin) ?? 'true') === 'true';
}

// Written together once the user changed one of them or reset them; the feedback screen
// reads the two mirrors.
export function writeSettingsPrefs(store: KeyValueStore | null, sendDiagnostics: boolean, startOnLogin: boolean): void {
  write(store, KEYS.sendDiagnostics, String(sendDiagnostics));
  write(store, KEYS.startOnLogin, String(startOnLogin));
  write(store, KEYS.includeLog, String(sendDiagnostics));
  write(store, KEYS.attachLogSnippets, String(sendDiagnostics));
}

export function readIncludeSummary(store: KeyValueStore | null): boolean {
  const v = read(store, KEYS.includeSummary);
  return v === 'false' ? false : true;
}

export function writeIncludeSummary(store: KeyValueStore | null, on: boolean): void {
  write(store, KEYS.includeSummary, String(on));
}
