import { bridge, useBridge } from './screens-bridge';
import { expect, keepScreenshot, SCREEN_SIZE, stopClock, test } from './screens';

test.use({ viewport: SCREEN_SIZE });

const mailBody = async (page: import('@playwright/test').Page) => {
  const link = String((await bridge.calls(page, 'openUrl')).at(-1)?.args.url);
  const url = new URL(link);
  expect(url.protocol).toBe('mailto:');
  expect(url.searchParams.get('subject')).toBe('Orvel Desktop Recorder — Log Files');
  return url.searchParams.get('body');
};

test('the support mail carries the diagnostics, and the exported file once there is one', async ({ page, open }) => {
  // "Copied" shows for two seconds: on the page's own clock, so that a busy machine cannot let them
  // pass before it is looked at.
  await stopClock(page);
  await useBridge(page, { answers: { export_logs: 'C:\\Users\\ada\\Desktop\\orvel-logs-2025-03-05.zip' } });
  await open('/about');
  await expect(page.getByTestId('session-id')).toHaveText('sess-1234');
  await expect(page.getByTestId('computer-line')).toContainText('Computer: desk-01');
  await expect(page.getByText('0.5.3')).toBeVisible();
  await keepScreenshot(page, 'about');

  await page.getByRole('button', { name: 'Email Support' }).click();
  await expect.poll(() => mailBody(page)).toBe(
    'Hi Orvel Support,\n\nI need help with the Orvel Desktop Recorder.\nSession ID: sess-1234\nComputer:   desk-01\n' +
      'User:       ada\nApp version: 0.5.3\n\nPlease describe your issue below:\n\n',
  );

  await page.getByRole('button', { name: 'Export Logs' }).click();
  await expect(page.getByTestId('exported-line')).toContainText('Saved to Desktop: orvel-logs-2025-03-05.zip');
  // Below the window's edge at this size, so it is brought into view.
  await expect(page.getByTestId('exported-line')).toBeInViewport({ ratio: 1 });
  await page.getByRole('button', { name: 'Email Support' }).click();
  await expect.poll(() => mailBody(page)).toBe(
    'Hi Orvel Support,\n\nI need help with the Orvel Desktop Recorder.\nLog file saved to Desktop: orvel-logs-2025-03-05.zip\n' +
      'Please attach this file to your email before sending.\n\nSession ID: sess-1234\nComputer:   desk-01\n' +
      'User:       ada\nApp version: 0.5.3\n\nPlease describe your issue below:\n\n',
  );

  const copy = page.getByRole('button', { name: 'Copy session ID' });
  await copy.click();
  await expect(copy).toContainText('Copied');
  await page.clock.runFor(2000);
  await expect(copy).not.toContainText('Copied');
});

test('without diagnostics the card keeps its buttons; a failed export explains and clears the saved line', async ({ page, open }) => {
  await useBridge(page, {
    signedIn: false,
    answers: {
      get_diagnostics_info: { reject: 'no session' },
      export_logs: { reject: { code: 'no_logs', message: 'No log files found to export.' } },
    },
  });
  await open('/about');
  await expect(page.getByRole('button', { name: 'Export Logs' })).toBeVisible();
  await expect(page.getByTestId('session-id')).toHaveCount(0);
  await expect(page.getByTestId('computer-line')).toHaveCount(0);
  await page.getByRole('button', { name: 'Export Logs' }).click();
  await expect(page.getByTestId('toast')).toContainText('Could not export logs: No log files found to export.');
  await expect(page.getByTestId('exported-line')).toHaveCount(0);
  await page.getByRole('button', { name: 'Email Support' }).click();
  await expect.poll(() => mailBody(page)).toContain('Session ID: \nComputer:   \nUser:       \n');
});
