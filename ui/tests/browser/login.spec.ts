import { bridge, useBridge } from './screens-bridge';
import { expect, keepScreenshot, SCREEN_SIZE, stopClock, test } from './screens';

test.use({ viewport: SCREEN_SIZE });

test('sign-in waits for its window, cancels, and a second try within the cooldown shows the yellow rate-limit line', async ({
  page,
  open,
}) => {
  await stopClock(page);
  await useBridge(page, { signedIn: false });
  await open('/login');
  await expect(page.getByText('Please click the button below to sign in.')).toBeVisible();
  await keepScreenshot(page, 'login');

  await bridge.hold(page, 'login');
  await page.getByRole('button', { name: 'Sign in to application' }).click();
  await expect(page.getByText('Login window opened')).toBeVisible();
  await page.getByRole('button', { name: 'Click to bring the sign-in window to the front' }).click();
  await expect.poll(async () => (await bridge.calls(page, 'focus_login_window')).length).toBe(1);
  await page.getByRole('button', { name: 'Cancel sign-in' }).click();
  await expect.poll(async () => (await bridge.calls(page, 'cancel_login')).length).toBe(1);
  await bridge.release(page, 'login', 'Login cancelled', true);
  await expect(page.getByRole('button', { name: 'Sign in to application' })).toBeVisible();
  await expect(page.getByRole('alert')).toHaveCount(0);

  await page.clock.runFor(2000);
  await page.getByRole('button', { name: 'Use different credentials' }).click();
  const alert = page.getByRole('alert');
  await expect(alert).toHaveText('Too many login attempts. Please wait 3s before trying again.');
  await expect(alert).toHaveClass(/text-yellow-400/);
  expect(await bridge.calls(page, 'login')).toHaveLength(1);
  await expect(page.getByText('Please click the button below to sign in.')).toBeVisible();
});

test('a failed sign-in shows its error in red', async ({ page, open }) => {
  await useBridge(page, { signedIn: false, answers: { login: { reject: 'network down' } } });
  await open('/login');
  await page.getByRole('button', { name: 'Sign in to application' }).click();
  await expect(page.getByRole('alert')).toHaveText('Login failed. Please try again.');
  await expect(page.getByRole('alert')).toHaveClass(/text-red-400/);
});

test('the offline screen records without an account, and keeps a running recording in sight', async ({ page, open }) => {
  await useBridge(page, { signedIn: false });
  await open('/login');
  await page.getByRole('button', { name: 'Continue without signing in' }).click();
  await expect(page).toHaveURL(/\/offline$/);
  await expect(page.getByText('Select your devices and start recording')).toBeVisible();
  await expect(page.getByText('Test Microphone')).toBeVisible();
  await keepScreenshot(page, 'offline');
  await page.getByRole('button', { name: 'Start recording' }).click();
  await expect(page.getByTestId('toast')).toContainText("You're not signed in.");
  await expect(page.getByTestId('recording-status')).toHaveText('Recording');
  // The sign-in screen has no Stop: while the recording runs, the way there is refused.
  await page.getByRole('button', { name: 'Back to login' }).click();
  await expect(page.getByTestId('toast').filter({ hasText: 'Prevented going back to login while a recording is in progress.' })).toBeVisible();
  await expect(page).toHaveURL(/\/offline$/);
  await expect(page.getByTestId('recording-status')).toHaveText('Recording');

  await page.getByRole('button', { name: 'Stop recording' }).click();
  await expect.poll(async () => (await bridge.calls(page, 'stop_recording')).length).toBe(1);
  await bridge.emit(page, 'recording-status', { status: 'stopped', elapsedMs: 0, filename: null });
  await page.getByRole('button', { name: 'Back to login' }).click();
  await expect(page).toHaveURL(/\/login$/);
});
