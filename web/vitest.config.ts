import { defineConfig } from 'vitest/config';

// The unit tests: the page code's logic in Node, without a browser.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    silent: 'passed-only',
  },
});
