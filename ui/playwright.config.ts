import { defineConfig } from '@playwright/test';

// Debian's Chromium, never a downloaded browser. The page comes from the program's own asset
// table through tests/fakes/page_server (ORVEL_PAGE_SERVER), started by the tests themselves.
export default defineConfig({
  testDir: 'tests/browser',
  workers: 1,
  retries: 0,
  // Waits end when their condition holds; the deadlines only bound a failure, and stay generous
  // for a machine busy with other builds and tests.
  timeout: 120_000,
  expect: { timeout: 30_000 },
  reporter: 'list',
  // Side-by-side runs (one per spec file) each name their own folder.
  outputDir: process.env.PLAYWRIGHT_OUTPUT_DIR ?? 'test-results',
  use: {
    browserName: 'chromium',
    launchOptions: { executablePath: process.env.ORVEL_CHROMIUM ?? '/usr/bin/chromium' },
  },
});
