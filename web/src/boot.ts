// The boot sequence of the page: note who the backend thinks the user is, make sure a
// backend runs (starting the sidecar when none answers), then tell the shell to swap the
// splash for the main window.
import { apiFetch } from './api';
import { ensureBackend } from './backend';
import { bootLog } from './debuglog';
import { invoke } from './shell';

export interface BootOptions {
  // True once the page is being torn down; app_ready is then not sent.
  tornDown: () => boolean;
  // Called with the text that replaces the page when the backend cannot be started.
  onFatal: (text: string) => void;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export async function runBoot({ tornDown, onFatal }: BootOptions): Promise<void> {
  bootLog('Boot: effect mounted, starting backend sequence');
  try {
    try {
      const res = await apiFetch('/v2/user/me', { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const me = (await res.json()) as { email?: unknown };
      const email = typeof me?.email === 'string' ? me.email.trim() : '';
      bootLog(`Boot: getUserMe ok, userId=${email !== '' ? email : '<none>'}`);
    } catch (e) {
      bootLog(`Boot: getUserMe failed: ${messageOf(e)}`);
    }
    bootLog('Boot: calling ensureBackend(...)');
    await ensureBackend();
    bootLog('Boot: ensureBackend resolved');
    bootLog('Boot: finishing up');
    if (tornDown()) return;
    bootLog('Boot: ready=true set');
    try {
      await invoke('app_ready');
    } catch (e) {
      bootLog(`Boot: app_ready invoke failed: ${messageOf(e)}`);
    }
  } catch (e) {
    const stack = e instanceof Error && e.stack ? e.stack : null;
    bootLog(`Boot: ERROR ${stack ?? messageOf(e)}`);
    onFatal(`Backend failed to start: ${messageOf(e)}`);
  }
}
