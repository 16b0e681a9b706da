import { expect, test, type Page } from '@playwright/test';
import { mockBridge } from './mock-bridge';
import { startPageServer, type PageServer } from './page-server';

const calls = (page: Page) => page.evaluate(() => (window as unknown as { __calls: { command: string }[] }).__calls.map((c) => c.command));

test.describe('the page under the program\'s policy', () => {
  let server: PageServer;
  test.beforeAll(async () => {
    server = await startPageServer();
  });
  test.afterAll(() => server.stop());

  test.beforeEach(async ({ page }) => {
    await page.addInitScript(mockBridge);
  });

  test('boots with its loading screen, light even in dark mode, then shows the route', async ({ page }) => {
    await page.emulateMedia({ colorScheme: 'dark' });
    const response = await page.goto(`${server.url}/`);
    expect(response?.headers()['content-security-policy']).toMatch(/script-src 'self' 'wasm-unsafe-eval'( 'sha256-[^']+')+/);

    const loading = page.getByTestId('loading-screen');
    await expect(loading).toBeVisible();
    await expect(loading).toHaveCSS('background-color', 'rgb(255, 255, 255)');
    expect(await calls(page)).toContain('get_session');

    await page.evaluate(() => (window as unknown as { __finishSessionRestore(): void }).__finishSessionRestore());
    await expect(page.getByTestId('login')).toBeVisible();
    await expect(page.locator('body')).toHaveCSS('font-family', /^Proxima-Nova/);
    expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([]);
  });

  test('a route without a file of its own is answered with the page', async ({ page }) => {
    await page.goto(`${server.url}/recordings`);
    await expect(page.getByTestId('loading-screen')).toBeVisible();
  });

  test('a "send-error" without a level shows an error notice with the support line', async ({ page }) => {
    await page.goto(`${server.url}/`);
    await page.evaluate(() => (window as unknown as { __finishSessionRestore(): void }).__finishSessionRestore());
    await expect(page.getByTestId('login')).toBeVisible();
    await page.evaluate(() =>
      (window as unknown as { __ORVEL__: { dispatch(e: string, p: unknown): void } }).__ORVEL__.dispatch('send-error', {
        message: 'Recording could not be saved',
      }),
    );
    const notice = page.getByTestId('toast');
    await expect(notice).toHaveAttribute('data-level', 'error');
    await expect(notice).toContainText('Error');
    await expect(notice).toContainText('Recording could not be saved');
    await expect(notice.getByTestId('support-line')).toContainText('Please contact support@zentri.io');
  });
});

test('without the boot script\'s hash in the policy the page stays blank', async ({ page }) => {
  const server = await startPageServer(['--without-boot-hash']);
  try {
    await page.addInitScript(mockBridge);
    await page.goto(`${server.url}/`);
    await page.waitForFunction(() => (window as unknown as { __violations: string[] }).__violations.length > 0);
    expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toContain('script-src-elem');
    await expect(page.getByTestId('loading-screen')).toHaveCount(0);
    expect(await calls(page)).toEqual([]);
  } finally {
    server.stop();
  }
});
