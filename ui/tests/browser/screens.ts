// What the screens' tests share: the page server for the whole file, and the screenshots kept as
// test artefacts.
import { test as base, type Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startPageServer, type PageServer } from './page-server';

export const test = base.extend<{ open: (path: string) => Promise<void> }, { server: PageServer }>({
  server: [
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      const server = await startPageServer();
      await use(server);
      server.stop();
    },
    { scope: 'worker' },
  ],
  open: async ({ page, server }, use) => {
    await use(async (path: string) => {
      await page.goto(`${server.url}${path}`);
    });
  },
});

export { expect } from '@playwright/test';

const screenshotDir = process.env.ORVEL_SCREENSHOT_DIR ?? 'screenshots';

export async function keepScreenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

export const SCREEN_SIZE = { width: 900, height: 700 };

// Stops the page's clock before the page loads, at the test's present moment: the page's timers
// then fire only on clock.runFor, and no time passes between two steps however busy the machine
// is. (Pausing a running clock at a moment reckoned in the test races it: by the time the call
// reaches the page, its clock may have passed that moment.)
export async function stopClock(page: Page): Promise<void> {
  const start = Date.now();
  await page.clock.install({ time: start });
  // Nothing is loaded yet, so the jump fires no timer; its length only has to cover the call.
  await page.clock.pauseAt(start + 60_000);
}
