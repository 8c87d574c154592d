import { defineConfig } from 'vitest/config';

// The built interface in Debian's Chromium against a real backend and devcloud.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
