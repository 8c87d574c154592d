// Debian's Chromium through playwright-core, with the built interface served as
// http://localhost:3000 (an origin the backend admits) straight from the build folder.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { WEB_DIST } from './procs';

export const ORIGIN = 'http://localhost:3000';

const MIME: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Pages fulfilled by the test have no address of their own, so Chromium would treat
      // their calls to the loopback backend as public-to-local requests and block them.
      '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests',
    ],
  });
}

export async function servePages(page: Page): Promise<void> {
  await page.route(`${ORIGIN}/**`, async (route) => {
    const path = normalize(decodeURIComponent(new URL(route.request().url()).pathname));
    let file = join(WEB_DIST, path);
    if (!file.startsWith(WEB_DIST) || !existsSync(file) || !statSync(file).isFile()) file = join(WEB_DIST, 'index.html');
    await route.fulfill({ status: 200, contentType: MIME[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
}

// A stand-in for the shell's bridge inside the page: records calls, answers them, and lets
// the test send shell events (window.__fire).
export function fakeBridgeScript(backendPort: number): string {
  return `
    window.__LR_BACKEND_PORT__ = ${backendPort};
    window.__calls = [];
    const signal = () => { const fns = new Set(); return { connect: (f) => fns.add(f), disconnect: (f) => fns.delete(f), fire: (...a) => fns.forEach((f) => f(...a)) }; };
    const bridge = { reply: signal(), event: signal(), childOutput: signal(), childExit: signal(),
      call(id, method, args) {
        window.__calls.push({ method, args });
        const value = method === 'app.version' ? '1.0.1' : null;
        setTimeout(() => bridge.reply.fire(id, { ok: true, value }), 0);
      } };
    window.__lrShell = Promise.resolve(bridge);
    window.__fire = (name, payload) => bridge.event.fire(name, JSON.stringify(payload === undefined ? null : payload));
  `;
}

export async function screenOf(page: Page): Promise<string | null> {
  return page.locator('h1[data-screen]').getAttribute('data-screen');
}
