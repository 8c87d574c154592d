// Focus listeners: screens refresh what they show when the window comes back to the front.
const listeners = new Set<() => void>();
let installed = false;

function runAll(): void {
  for (const fn of [...listeners]) {
    try {
      fn();
    } catch (e) {
      console.error('focus listener failed', e);
    }
  }
}

export function addFocusListener(fn: () => void): () => void {
  if (!installed && typeof window !== 'undefined') {
    window.addEventListener('focus', runAll);
    installed = true;
  }
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}

// For the window's focus event; exported so that it can be exercised without a window.
export const notifyFocus = runAll;
