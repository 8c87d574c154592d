// Diagnostic log. On macOS every line is kept (the last 200), printed by the shell on its
// standard output through lr_debug_log, and written to the console; elsewhere it is silent.
import { invoke } from './shell';

const KEEP = 200;

declare global {
  var __lr_debug_lines: string[] | undefined;
}

export function isMac(userAgent: string = globalThis.navigator?.userAgent ?? ''): boolean {
  return /mac/i.test(userAgent);
}

export function debugLines(): string[] {
  return globalThis.__lr_debug_lines ?? [];
}

export function dlog(message: string): void {
  if (!isMac()) return;
  const line = `[${new Date().toISOString()}] ${message}`;
  const lines = (globalThis.__lr_debug_lines ??= []);
  lines.push(line);
  if (lines.length > KEEP) lines.splice(0, lines.length - KEEP);
  invoke('lr_debug_log', { line }).catch(() => {});
  console.log(line);
}

// The boot sequence's own lines: sent as they are on every platform, failures ignored.
export function bootLog(line: string): void {
  try {
    invoke('lr_debug_log', { line }).catch(() => {});
  } catch {
    // the shell is gone; nothing to report to
  }
}
