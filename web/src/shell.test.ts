import { afterEach, describe, expect, it, vi } from 'vitest';
import { emit, invoke, listen, pathDirname, pathJoin, pickFolder, spawnSidecar } from './shell';
import { FakeBridge } from './testing/fakes';

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__lrShell;
  vi.restoreAllMocks();
});

describe('shell module with the bridge', () => {
  it('delivers event payloads decoded from JSON text, skips unreadable ones, and stops after unlisten', async () => {
    const bridge = new FakeBridge().install();
    const got: unknown[] = [];
    const off = listen('nav', (p) => got.push(p));
    await invoke('clear_backend_pid'); // the bridge is wired once the first call went through
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.event.fire('nav', '"watches"');
    bridge.event.fire('nav', 'not json');
    bridge.event.fire('nav', 'null');
    bridge.event.fire('other', '"queue"');
    off();
    bridge.event.fire('nav', '"restore"');
    expect(got).toEqual(['watches', null]);
  });

  it('rejects with the shell error text and passes the named arguments', async () => {
    const bridge = new FakeBridge().install();
    bridge.handlers.invoke = (a) => {
      throw new Error(`invalid args \`dir\` for command \`${String(a.cmd)}\``);
    };
    await expect(invoke('allow_restore_base', { dir: 5 })).rejects.toThrow('invalid args `dir` for command `allow_restore_base`');
    expect(bridge.calls).toEqual([{ method: 'invoke', args: { cmd: 'allow_restore_base', args: { dir: 5 } } }]);
  });
});

describe('folder picker', () => {
  it('asks the shell with the starting folder only when there is one, and answers its choice', async () => {
    const bridge = new FakeBridge().install();
    bridge.handlers['dialog.folder'] = (a) => (a.defaultPath ? `${String(a.defaultPath)}/Trip` : null);
    expect(await pickFolder('Select a folder to watch', 'E:/photos')).toBe('E:/photos/Trip');
    expect(await pickFolder('Select a folder to watch', '')).toBeNull();
    expect(bridge.callsOf('dialog.folder').map((c) => c.args)).toEqual([
      { title: 'Select a folder to watch', defaultPath: 'E:/photos' },
      { title: 'Select a folder to watch' },
    ]);
  });

  it('without the shell offers the starting folder as the typed default', async () => {
    const prompt = vi.fn((_message: string, typed?: string) => (typed ? ` ${typed}/x ` : '  '));
    vi.stubGlobal('window', { prompt });
    expect(await pickFolder('Select a folder to watch', '/home/ana')).toBe('/home/ana/x');
    expect(await pickFolder('Select a folder to watch')).toBeNull();
    expect(prompt.mock.calls).toEqual([
      ['Select a folder to watch (type its full path)', '/home/ana'],
      ['Select a folder to watch (type its full path)', ''],
    ]);
    vi.unstubAllGlobals();
  });
});

describe('shell module in a plain browser', () => {
  it('answers the own commands, emits to its own listeners, and refuses to start programs', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    await expect(invoke('app_ready')).resolves.toBeNull();
    await invoke('lr_debug_log', { line: 'hello' });
    expect(debug).toHaveBeenCalledWith('[lr-debug]', 'hello');
    const got: unknown[] = [];
    const off = listen('nav', (p) => got.push(p));
    await emit('nav', 'queue');
    off();
    expect(got).toEqual(['queue']);
    await expect(spawnSidecar('bin/lumarest-backend', [])).rejects.toThrow('starting programs needs the desktop app');
  });

  it.each([
    { parts: ['/restore', '2024', 'a.jpg'], joined: '/restore/2024/a.jpg' },
    { parts: ['/restore/', 'a.jpg'], joined: '/restore/a.jpg' },
    { parts: ['/restore', '/etc'], joined: '/etc' },
    { parts: ['', 'a'], joined: 'a' },
  ])('join $parts → $joined', async ({ parts, joined }) => {
    expect(await pathJoin(...parts)).toBe(joined);
  });

  it.each([
    { path: '/restore/2024/a.jpg', parent: '/restore/2024' },
    { path: '/restore/2024/', parent: '/restore' },
    { path: '/a', parent: '/' },
    { path: 'a', parent: '.' },
  ])('parent of $path → $parent', async ({ path, parent }) => {
    expect(await pathDirname(path)).toBe(parent);
  });
});
