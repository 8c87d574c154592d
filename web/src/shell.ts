// The one module that talks to the desktop shell. Inside lumarest-app the shell injects a
// WebChannel bridge (window.__lrShell, a promise of the bridge object) before any page script
// runs; every native facility goes through `call` and comes back on the `reply` signal. In a
// plain browser there is no bridge: the interface still runs against a running backend, with
// the browser's own dialogs and without starting programs or writing files.

export interface Reply {
  ok: boolean;
  value?: unknown;
  error?: string;
}

interface Signal<F extends (...args: never[]) => void> {
  connect(fn: F): void;
  disconnect(fn: F): void;
}

export interface Bridge {
  call(id: number, method: string, args: Record<string, unknown>): void;
  reply: Signal<(id: number, result: Reply) => void>;
  // The payload arrives as JSON text.
  event: Signal<(name: string, payloadJson: string) => void>;
  childOutput: Signal<(pid: number, stream: string, chunk: string) => void>;
  childExit: Signal<(pid: number, code: number) => void>;
}

declare global {
  var __lrShell: Promise<Bridge> | undefined;
}

export type Unlisten = () => void;

type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };

interface Wiring {
  bridge: Bridge;
  pending: Map<number, Pending>;
  nextId: number;
}

const eventListeners = new Map<string, Set<(payload: unknown) => void>>();
const childListeners = new Map<number, ChildCallbacks>();
let wiring: Promise<Wiring> | null = null;
let wiredFrom: Promise<Bridge> | undefined;

export function inShell(): boolean {
  return globalThis.__lrShell !== undefined;
}

function dispatchEvent(name: string, payload: unknown): void {
  for (const fn of [...(eventListeners.get(name) ?? [])]) {
    try {
      fn(payload);
    } catch (e) {
      console.error(`listener for "${name}" failed`, e);
    }
  }
}

function wire(): Promise<Wiring> {
  const source = globalThis.__lrShell;
  if (!source) return Promise.reject(new Error('no desktop shell'));
  if (wiring && wiredFrom === source) return wiring;
  wiredFrom = source;
  wiring = source.then((bridge) => {
    const w: Wiring = { bridge, pending: new Map(), nextId: 1 };
    bridge.reply.connect((id, result) => {
      const p = w.pending.get(id);
      if (!p) return;
      w.pending.delete(id);
      if (result && result.ok) p.resolve(result.value ?? null);
      else p.reject(new Error(result?.error ?? 'shell call failed'));
    });
    bridge.event.connect((name, payloadJson) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse(payloadJson);
      } catch {
        console.error(`unreadable payload for "${name}"`);
        return;
      }
      dispatchEvent(name, payload);
    });
    bridge.childOutput.connect((pid, stream, chunk) => {
      const c = childListeners.get(pid);
      if (!c) return;
      (stream === 'stderr' ? c.onStderr : c.onStdout)?.(chunk);
    });
    bridge.childExit.connect((pid, code) => {
      const c = childListeners.get(pid);
      childListeners.delete(pid);
      c?.onExit?.(code);
    });
    return w;
  });
  return wiring;
}

// Calls a facility of the shell; rejects with the shell's error text.
export async function shellCall<T = unknown>(method: string, args: Record<string, unknown> = {}): Promise<T> {
  const w = await wire();
  const id = w.nextId++;
  return new Promise<T>((resolve, reject) => {
    w.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    w.bridge.call(id, method, args);
  });
}

// ---- own commands ----

// Invokes one of the shell's own commands (app_ready, install_menu_now, allow_restore_base,
// lr_debug_log, kill_backend_tree, clear_backend_pid). In a browser they have nothing to act
// on and succeed; lr_debug_log goes to the console.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (inShell()) return shellCall<T>('invoke', { cmd: command, args });
  if (command === 'lr_debug_log') console.debug('[lr-debug]', args.line);
  return Promise.resolve(null as T);
}

// ---- events ----

export function listen(event: string, fn: (payload: unknown) => void): Unlisten {
  let set = eventListeners.get(event);
  if (!set) eventListeners.set(event, (set = new Set()));
  set.add(fn);
  if (inShell()) wire().catch(() => {});
  return () => {
    eventListeners.get(event)?.delete(fn);
  };
}

// Sends an event to every window (in a browser: to this page's listeners).
export async function emit(event: string, payload: unknown = null): Promise<void> {
  if (inShell()) {
    await shellCall('event.emit', { event, payload });
    return;
  }
  dispatchEvent(event, payload);
}

// ---- processes ----

export interface ChildCallbacks {
  onStdout?: (chunk: string) => void;
  onStderr?: (chunk: string) => void;
  onExit?: (code: number) => void;
}

export interface Child {
  pid: number;
  kill(): Promise<void>;
}

// Starts a sidecar program the shell's configuration permits ("bin/lumarest-backend"), its
// output streamed to the callbacks. Answers once the shell reports the started child.
export async function spawnSidecar(program: string, args: string[], callbacks: ChildCallbacks = {}): Promise<Child> {
  if (!inShell()) throw new Error('starting programs needs the desktop app');
  const { pid } = await shellCall<{ pid: number }>('process.spawn', { program, args });
  childListeners.set(pid, callbacks);
  return { pid, kill: () => killChild(pid) };
}

export async function killChild(pid: number): Promise<void> {
  if (!inShell()) return;
  await shellCall('process.kill', { pid });
}

// Runs one of the shell's named commands ("pkill_backend"); answers its exit status.
export async function runNamedCommand(name: string): Promise<number> {
  if (!inShell()) throw new Error('running commands needs the desktop app');
  const { code } = await shellCall<{ code: number }>('process.run', { name });
  return code;
}

// Opens an http(s), mailto or tel address in the system's default handler.
export async function openUrl(url: string): Promise<void> {
  if (inShell()) {
    await shellCall('shell.open', { url });
    return;
  }
  window.open(url, '_blank', 'noopener');
}

// ---- dialogs ----

// `defaultPath`, when not empty, is the folder the dialog starts in.
export async function pickFolder(title = 'Choose a folder', defaultPath = ''): Promise<string | null> {
  if (inShell()) return shellCall<string | null>('dialog.folder', defaultPath ? { title, defaultPath } : { title });
  const typed = window.prompt(`${title} (type its full path)`, defaultPath);
  return typed && typed.trim() !== '' ? typed.trim() : null;
}

export async function alertDialog(message: string, title = 'Lumarest'): Promise<void> {
  if (inShell()) {
    await shellCall('dialog.message', { message, title });
    return;
  }
  window.alert(message);
}

export async function confirmDialog(message: string, title = 'Lumarest'): Promise<boolean> {
  if (inShell()) return Boolean(await shellCall('dialog.ask', { message, title }));
  return window.confirm(message);
}

// ---- file system (only inside the folders the shell admits, see allow_restore_base) ----

export interface FileStat {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtimeMs: number;
}

export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

function needShell(what: string): void {
  if (!inShell()) throw new Error(`${what} needs the desktop app`);
}

function toBase64(data: Uint8Array): string {
  let s = '';
  for (let i = 0; i < data.length; i += 0x8000) {
    s += String.fromCharCode(...data.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

export async function fsMkdir(path: string, recursive = true): Promise<void> {
  needShell('creating folders');
  await shellCall('fs.mkdir', { path, recursive });
}

// Answers null when nothing exists at the path.
export async function fsStat(path: string): Promise<FileStat | null> {
  needShell('reading file information');
  return shellCall<FileStat | null>('fs.stat', { path });
}

export async function fsReadDir(path: string): Promise<DirEntry[]> {
  needShell('listing folders');
  return shellCall<DirEntry[]>('fs.readDir', { path });
}

export async function fsWriteFile(path: string, data: Uint8Array): Promise<void> {
  needShell('writing files');
  await shellCall('fs.writeFile', { path, data: toBase64(data) });
}

export interface FileWriter {
  write(data: Uint8Array): Promise<void>;
  close(): Promise<void>;
}

// Creates (or truncates) the file for writing in pieces.
export async function fsOpenWrite(path: string): Promise<FileWriter> {
  needShell('writing files');
  const { handle } = await shellCall<{ handle: number }>('fs.open', { path });
  return {
    write: async (data) => {
      await shellCall('fs.write', { handle, data: toBase64(data) });
    },
    close: async () => {
      await shellCall('fs.close', { handle });
    },
  };
}

// ---- paths ----

export async function pathJoin(...parts: string[]): Promise<string> {
  if (inShell()) return shellCall<string>('path.join', { parts });
  return parts
    .filter((p) => p !== '')
    .reduce((acc, p) => (p.startsWith('/') || acc === '' ? p : acc.replace(/\/+$/, '') + '/' + p), '');
}

export async function pathDirname(path: string): Promise<string> {
  if (inShell()) return shellCall<string>('path.dirname', { path });
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? (trimmed.startsWith('/') ? '/' : '.') : trimmed.slice(0, at);
}

// ---- window ----

export async function showWindow(): Promise<void> {
  if (inShell()) await shellCall('window.show');
}

export async function focusWindow(): Promise<void> {
  if (inShell()) await shellCall('window.focus');
  else window.focus();
}

export async function openDevtools(): Promise<void> {
  if (inShell()) await shellCall('window.devtools');
}

// ---- application information (kept in its own small module, loaded on demand) ----

export async function appVersion(): Promise<string> {
  const info = await import('./appinfo');
  return info.getVersion();
}
