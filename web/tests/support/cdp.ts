// Driving lumarest-app's pages over Qt WebEngine's remote-debugging port.
import CDP from 'chrome-remote-interface';
import { waitFor } from './procs';

export interface Target {
  id: string;
  url: string;
  title: string;
  type: string;
}

export async function targets(port: number): Promise<Target[]> {
  const r = await fetch(`http://127.0.0.1:${port}/json/list`);
  return (await r.json()) as Target[];
}

export interface PageClient {
  eval<T = unknown>(expression: string): Promise<T>;
  client: CDP.Client;
  close(): Promise<void>;
}

export async function attach(port: number, match: (t: Target) => boolean, what: string): Promise<PageClient> {
  const target = await waitFor(what, async () => (await targets(port)).find((t) => t.type === 'page' && match(t)), 30_000, 200);
  const client = await CDP({ port, host: '127.0.0.1', target: target.id });
  await client.Runtime.enable();
  return {
    client,
    async eval<T>(expression: string): Promise<T> {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no answer in 20 s to: ${expression.slice(0, 200)}`)), 20_000);
      });
      const r = await Promise.race([client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true }), timeout]).finally(
        () => clearTimeout(timer),
      );
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
      return r.result.value as T;
    },
    close: () => client.close(),
  };
}

export const mainPage = (t: Target) => t.url.startsWith('lumarest://localhost/') && !t.url.includes('splash');

export interface ShellState {
  mainVisible: boolean;
  splashOpen: boolean;
  trayAvailable: boolean;
  trayVisible: boolean;
  menu: { title: string; items: { id: string; text: string; shortcut: string; enabled: boolean }[] }[];
  menuBars: number;
  trayMenu: { id: string; text: string }[];
  children: number[];
  opened: string[];
  dialogs: string[];
}

export const STATE = 'window.__lrShell.then(() => new Promise((r) => window.__lrTest.state(r)))';
export const trigger = (id: string) => `window.__lrShell.then(() => new Promise((r) => window.__lrTest.trigger(${JSON.stringify(id)}, r)))`;
export const CLOSE_MAIN = 'window.__lrShell.then(() => { window.__lrTest.closeMain(); return true; })';
// One raw call over the bridge, answered with the shell's reply object.
export const call = (method: string, args: unknown) =>
  `window.__lrShell.then((b) => new Promise((r) => { const id = 900000 + Math.floor(Math.random() * 99999);
     const f = (i, res) => { if (i === id) { b.reply.disconnect(f); r(res); } }; b.reply.connect(f);
     b.call(id, ${JSON.stringify(method)}, ${JSON.stringify(args)}); }))`;
export const SCREEN = `(document.querySelector('h1[data-screen]') || {}).dataset?.screen ?? null`;
export const IDENTITY = `(document.querySelector('[data-identity]') || {}).dataset?.identity ?? 'pending'`;
