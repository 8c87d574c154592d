import { defineConfig } from 'vitest/config';

// The real lumarest-app under Xvfb, driven over its remote-debugging port.
export default defineConfig({
  test: {
    include: ['tests/shell/**/*.test.ts'],
    environment: 'node',
    testTimeout: 90_000,
    hookTimeout: 90_000,
    fileParallelism: false,
  },
});
