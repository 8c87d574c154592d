// A fake shell bridge and a fake backend for unit tests of the boot logic.
import type { Bridge, Reply } from '../shell';

type Fn = (...args: never[]) => void;

class FakeSignal<F extends Fn> {
  private fns = new Set<F>();
  connect(fn: F) {
    this.fns.add(fn);
  }
  disconnect(fn: F) {
    this.fns.delete(fn);
  }
  fire(...args: Parameters<F>) {
    for (const fn of this.fns) (fn as (...a: Parameters<F>) => void)(...args);
  }
}

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class FakeBridge implements Bridge {
  reply = new FakeSignal<(id: number, result: Reply) => void>();
  event = new FakeSignal<(name: string, payloadJson: string) => void>();
  childOutput = new FakeSignal<(pid: number, stream: string, chunk: string) => void>();
  childExit = new FakeSignal<(pid: number, code: number) => void>();
  calls: { method: string; args: Record<string, unknown> }[] = [];
  debugLines: string[] = [];
  handlers: Record<string, Handler> = {};

  constructor() {
    this.handlers.invoke = (a) => {
      const cmd = a.cmd as string;
      const args = (a.args ?? {}) as Record<string, unknown>;
      if (cmd === 'lr_debug_log') {
        this.debugLines.push(String(args.line));
        return null;
      }
      return null;
    };
  }

  callsOf(method: string, cmd?: string) {
    return this.calls.filter((c) => c.method === method && (cmd === undefined || c.args.cmd === cmd));
  }

  call(id: number, method: string, args: Record<string, unknown>): void {
    this.calls.push({ method, args });
    const h = this.handlers[method];
    Promise.resolve()
      .then(() => {
        if (!h) throw new Error(`unknown method ${method}`);
        return h(args);
      })
      .then(
        (value) => this.reply.fire(id, { ok: true, value }),
        (e: unknown) => this.reply.fire(id, { ok: false, error: e instanceof Error ? e.message : String(e) }),
      );
  }

  install(): this {
    globalThis.__lrShell = Promise.resolve(this);
    return this;
  }
}

// A backend reached through fetch: /health answers 200 once `healthy` is set, /v2/user/me
// answers `me` (or `meStatus`). Unreachable backends reject like the browser's fetch does.
export class FakeBackend {
  healthy = false;
  reachable = true;
  me: unknown = { registered: false, email: '' };
  meStatus = 200;
  requests: string[] = [];

  fetch = async (input: RequestInfo | URL, _init?: RequestInit): Promise<Response> => {
    const url = new URL(String(input));
    this.requests.push(url.pathname);
    if (!this.reachable || (!this.healthy && url.pathname !== '/v2/user/me')) {
      throw new TypeError('Failed to fetch');
    }
    if (url.pathname === '/health') return new Response(JSON.stringify({ status: 'ok' }), { status: 200 });
    if (url.pathname === '/v2/user/me') {
      if (!this.healthy) throw new TypeError('Failed to fetch');
      return new Response(JSON.stringify(this.me), { status: this.meStatus });
    }
    return new Response(JSON.stringify({ detail: 'Not Found' }), { status: 404 });
  };

  count(path: string): number {
    return this.requests.filter((p) => p === path).length;
  }
}
