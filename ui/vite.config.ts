import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  // The build settings come from the native build's deployment values (ORVEL_UI_ENV_DIR/.env).
  envDir: process.env.ORVEL_UI_ENV_DIR ?? '.',
  envPrefix: ['ZENTRI_', 'AUTH0_'],
  build: { chunkSizeWarningLimit: 300 },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    setupFiles: ['tests/unit/setup.ts'],
    restoreMocks: true,
    // The first import of a module transforms it, which takes seconds on a loaded machine.
    testTimeout: 60_000,
  },
});
