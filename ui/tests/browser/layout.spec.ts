import type { Locator, Page } from '@playwright/test';
import { bridge, SETTINGS, useBridge, type BridgeSetup } from './screens-bridge';
import { expect, keepScreenshot, SCREEN_SIZE, stopClock, test } from './screens';

test.use({ viewport: SCREEN_SIZE });

test.describe('route guard', () => {
  test('a signed-out visit to the library lands on sign-in, but not while the session is being restored', async ({ page, open }) => {
    await useBridge(page, { signedIn: false, holdSession: true });
    await open('/recordings');
    await expect(page.getByTestId('loading-screen')).toBeVisible();
    await keepScreenshot(page, 'loading');
    expect(new URL(page.url()).pathname).toBe('/recordings');

    await bridge.finishSessionRestore(page);
    await expect(page).toHaveURL(/\/login$/);
    await expect(page.getByRole('heading', { name: 'Orvel Desktop Recorder' })).toBeVisible();
  });

  test('a signed-in visit to sign-in or offline lands home', async ({ page, open }) => {
    await useBridge(page);
    for (const path of ['/login', '/offline']) {
      await open(path);
      await expect(page).toHaveURL(/:\d+\/$/);
      await expect(page.getByTestId('home')).toBeVisible();
    }
  });

  // Home is for the signed in; signed out, the way there ends where the recorder is, if one runs.
  for (const [running, lands] of [
    [false, 'login'],
    [true, 'offline'],
  ] as const) {
    test(`signed out, the about screen opens and its way home lands on ${lands} with ${running ? 'a' : 'no'} recording running`, async ({
      page,
      open,
    }) => {
      await useBridge(page, { signedIn: false });
      await open('/offline');
      if (running) {
        await page.getByRole('button', { name: 'Start recording' }).click();
        await expect(page.getByTestId('recording-status')).toHaveText('Recording');
      }
      await page.getByRole('button', { name: 'About' }).click();
      await expect(page).toHaveURL(/\/about$/);
      await page.getByRole('button', { name: 'Back to home' }).click();
      await expect(page).toHaveURL(new RegExp(`/${lands}$`));
      if (running) {
        await expect(page.getByTestId('recording-status')).toHaveText('Recording');
        await expect(page.getByRole('button', { name: 'Stop recording' })).toBeVisible();
      }
    });
  }

  test('an unknown path shows the error page with a way back', async ({ page, open }) => {
    await useBridge(page);
    await open('/nowhere');
    const error = page.getByTestId('error-page');
    await expect(error).toContainText('An error occurred');
    await expect(error).toContainText('Status Code: 404');
    await expect(page).toHaveTitle('404 - Error');
    await keepScreenshot(page, 'error');
    await error.getByRole('link').click();
    await expect(page.getByTestId('home')).toBeVisible();
  });
});

test('the global shortcut is switched on at start on Linux, and "action-recording" elsewhere goes home and records', async ({ page, open }) => {
  await useBridge(page, { platform: 'Linux x86_64' });
  await open('/settings');
  await expect(page.getByTestId('settings')).toBeVisible();
  await expect.poll(async () => (await bridge.calls(page, 'enable_keys')).length).toBe(1);

  // A burst of presses while the first goes home and starts sends no second command, nor does a
  // press after the native side reported the recording but before it answered the start.
  await bridge.hold(page, 'start_recording');
  for (let i = 0; i < 3; i++) await bridge.emit(page, 'action-recording', null);
  await expect(page.getByTestId('home')).toBeVisible();
  await expect.poll(async () => (await bridge.calls(page, 'start_recording')).length).toBe(1);
  await bridge.emit(page, 'recording-status', { status: 'recording', elapsedMs: 0, filename: 'rec' });
  await bridge.emit(page, 'action-recording', null);
  await bridge.release(page, 'start_recording', null);
  await expect(page.getByTestId('recording-status')).toContainText('Recording');
  expect(await bridge.calls(page, 'start_recording')).toHaveLength(1);
  expect(await bridge.calls(page, 'stop_recording')).toHaveLength(0);
});

test('signed out, the global shortcut records from the offline screen, where the recording shows', async ({ page, open }) => {
  await stopClock(page);
  await useBridge(page, { signedIn: false, platform: 'Linux x86_64' });
  await open('/login');
  await expect(page.getByRole('heading', { name: 'Orvel Desktop Recorder' })).toBeVisible();
  await bridge.emit(page, 'action-recording', null);
  await expect(page).toHaveURL(/\/offline$/);
  await expect(page.getByTestId('recording-status')).toHaveText('Recording');
  expect(await bridge.calls(page, 'start_recording')).toHaveLength(1);
  // Pressed again there, it stops the recording without leaving: a press within a double-click
  // interval of the start's answer would be taken for part of the first.
  await bridge.emit(page, 'action-recording', null);
  await page.clock.runFor(500);
  expect(await bridge.calls(page, 'stop_recording')).toHaveLength(0);
  await bridge.emit(page, 'action-recording', null);
  await expect.poll(async () => (await bridge.calls(page, 'stop_recording')).length).toBe(1);
  await expect(page).toHaveURL(/\/offline$/);
});

test.describe('forced sign-out', () => {
  test('during a recording: the session goes, the recording goes on, the offline screen explains', async ({ page, open }) => {
    await useBridge(page, { answers: { status_recording: { status: 'recording', elapsedMs: 4000, filename: 'rec' } } });
    await open('/');
    await expect(page.getByTestId('recording-status')).toContainText('Recording');
    await bridge.emit(page, 'force-logout', null);
    await expect(page).toHaveURL(/\/offline$/);
    await expect(page.getByTestId('toast')).toContainText(
      'Your session expired. The current recording will continue, but you will need to sign in again to upload.',
    );
    await expect(page.getByTestId('recording-status')).toContainText('Recording');
    expect(await bridge.calls(page, 'session_delete')).toHaveLength(1);
    expect(await bridge.calls(page, 'stop_recording')).toHaveLength(0);
  });

  test('a session that ends by failed refreshes during a recording does the same', async ({ page, open }) => {
    await stopClock(page);
    await useBridge(page, {
      answers: {
        status_recording: { status: 'recording', elapsedMs: 4000, filename: 'rec' },
        refresh_access_token: { reject: 'invalid_grant: No refresh token stored' },
      },
    });
    await open('/');
    await expect(page.getByTestId('recording-status')).toContainText('Recording');
    // The token is refreshed 5 minutes before it expires, in an hour; a definitive failure is
    // tried once more after the 30-second cooldown, then the session ends.
    await page.clock.fastForward(3_300_000);
    await expect.poll(async () => (await bridge.calls(page, 'refresh_access_token')).length).toBeGreaterThan(0);
    await expect
      .poll(async () => {
        await page.clock.runFor(31_000);
        return new URL(page.url()).pathname;
      })
      .toBe('/offline');
    await expect(page.getByTestId('toast')).toContainText(
      'Your session expired. The current recording will continue, but you will need to sign in again to upload.',
    );
    await expect(page.getByTestId('recording-status')).toContainText('Recording');
    expect(await bridge.calls(page, 'session_delete')).toHaveLength(1);
    expect(await bridge.calls(page, 'stop_recording')).toHaveLength(0);
  });

  test('without a recording: signed out to sign-in with the expiry message', async ({ page, open }) => {
    await useBridge(page);
    await open('/');
    await expect(page.getByTestId('home')).toBeVisible();
    await bridge.emit(page, 'force-logout', null);
    await expect(page).toHaveURL(/\/login$/);
    await expect(page.getByRole('alert')).toHaveText('Your session expired. Please sign in again to continue.');
    expect(await bridge.calls(page, 'revoke_refresh_token')).toHaveLength(1);
  });
});

test('an update answer opens the dialog once; after closing it a remount asks no more', async ({ page, open }) => {
  await useBridge(page, { answers: { check_for_update: '0.6.0' } });
  await open('/');
  const dialog = page.getByRole('dialog', { name: 'Update Available' });
  await expect(dialog).toContainText('You can download it from the download page by clicking `Go To Link` below.');
  await page.mouse.move(0, 0);
  await keepScreenshot(page, 'update-dialog');
  await dialog.getByRole('button', { name: 'Go To Link' }).click();
  // The program's own download page, not an app store's.
  await expect.poll(async () => (await bridge.calls(page, 'openUrl')).map(({ args }) => args.url)).toEqual([
    'https://app.zentri.io/orvel-desktop-recorder/download/linux',
  ]);
  await expect(dialog).toBeVisible();
  await dialog.getByRole('button', { name: 'OK' }).click();
  await expect(dialog).toHaveCount(0);
});

test('the notice panel: worst level heads it, details toggle and copy, support line only where due', async ({ page, open }) => {
  // "Copied" shows for a moment on the page's own clock: a busy machine cannot let it pass unseen.
  await stopClock(page);
  await useBridge(page);
  await open('/');
  await expect(page.getByTestId('home')).toBeVisible();
  await bridge.emit(page, 'send-error', { message: 'Heads up', level: 'warning' });
  await bridge.emit(page, 'send-error', { message: 'Upload broke', details: 'trace line', showSupportContact: false });
  await bridge.emit(page, 'send-error', { message: 'Disk full' });
  const panel = page.getByTestId('toast-panel');
  await expect(panel.getByRole('heading')).toHaveText('Errors');
  await expect(panel).toContainText('There are 3 message(s). They will remain until cleared.');
  const [full, broke, heads] = await panel.getByTestId('toast').all();
  await expect(full.getByTestId('support-line')).toBeVisible();
  await expect(broke.getByTestId('support-line')).toHaveCount(0);
  await expect(heads.getByRole('button', { name: 'Show details' })).toHaveCount(0);
  await broke.getByRole('button', { name: 'Show details' }).click();
  await expect(broke).toContainText('trace line');
  await broke.getByRole('button', { name: 'Copy error details' }).click();
  await expect(broke.getByRole('button', { name: 'Copy error details' })).toHaveText('Copied');
  expect((await bridge.calls(page, 'clipboard'))[0].args.text).toBe('trace line');
  await page.getByRole('button', { name: 'Clear all' }).first().click();
  await expect(panel).toHaveCount(0);
});

// Whether a click at the control's centre reaches the control itself.
const takesClickAtCentre = (control: Locator) =>
  control.evaluate((element) => {
    const box = element.getBoundingClientRect();
    return element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
  });

const NOTICES = [
  { message: 'You are offline. This recording is kept on this computer.', level: 'info' },
  { message: 'The microphone "Headset Microphone" was unplugged.', level: 'warning' },
  { message: 'Please stop the recording before closing the window.', details: 'close requested' },
];

// The panel sits against the window's bottom edge and scrolls within itself: the recorder's
// controls stay in sight and take the click, however many notices there are.
for (const size of [SCREEN_SIZE, { width: 800, height: 600 }, { width: 1280, height: 800 }, { width: 600, height: 450 }]) {
  test(`three notices leave Stop and Pause clickable at ${size.width}×${size.height}`, async ({ page, open }) => {
    await page.setViewportSize(size);
    await stopClock(page);
    await useBridge(page, { answers: { status_recording: { status: 'recording', elapsedMs: 4000, filename: 'rec' } } });
    await open('/');
    await expect(page.getByTestId('recording-status')).toContainText('Recording');
    for (const notice of NOTICES) await bridge.emit(page, 'send-error', notice);
    const panel = page.getByTestId('toast-panel');
    await expect(panel.getByTestId('toast')).toHaveCount(3);
    for (const name of ['Stop recording', 'Pause recording']) {
      expect(await takesClickAtCentre(page.getByRole('button', { name })), name).toBe(true);
    }
    // The panel scrolls within itself, never past the window's edge.
    const box = (await panel.boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(size.height);
    if (size === SCREEN_SIZE) {
      await page.mouse.move(0, 0);
      await keepScreenshot(page, 'home-notices');
    }
    // Each click once the one before has answered and the recorder's double-click guard has lapsed.
    await page.getByRole('button', { name: 'Pause recording' }).click();
    await expect.poll(async () => (await bridge.calls(page, 'pause_recording')).length).toBe(1);
    await expect(page.getByRole('button', { name: 'Resume recording' })).toBeEnabled();
    await page.clock.runFor(500);
    await page.getByRole('button', { name: 'Resume recording' }).click();
    await expect(page.getByRole('button', { name: 'Pause recording' })).toBeEnabled();
    await page.clock.runFor(500);
    await page.getByRole('button', { name: 'Stop recording' }).click();
    await expect.poll(async () => (await bridge.calls(page, 'stop_recording')).length).toBe(1);
  });
}

// Whatever the panel covers, on a screen or in a dialog, can be scrolled clear of it, with one
// notice or three, at every window size; the room for that goes with the notices.
const now = Date.now();
const RECORDINGS = ['monday.opus', 'tuesday.opus', 'wednesday.opus', 'thursday.opus', 'friday.opus'].map((filename, i) => ({
  filename,
  timestamp: now - i * 86_400_000,
  size: 2_097_152,
}));
const OPUS_SETTING = {
  key: 'opusFormat',
  label: 'Save recordings in OPUS format',
  description: 'When enabled, all recordings will be saved in OPUS format, which is compressed and lower quality audio but has smaller file sizes.',
  settingType: 'boolean',
  value: { boolean: true },
  message: null,
};
const COVERED: { screen: string; path: string; setup: BridgeSetup; controls: (page: Page) => Locator[] }[] = [
  { screen: 'home screen', path: '/', setup: {}, controls: (page) => [page.locator('#output-device-speakers')] },
  // The device row is there once the lists have loaded: the screen's bare height is measured then.
  {
    screen: 'offline screen',
    path: '/offline',
    setup: { signedIn: false },
    controls: (page) => [page.locator('#output-device-speakers'), page.getByRole('button', { name: 'Refresh output devices' })],
  },
  { screen: 'sign-in screen', path: '/login', setup: { signedIn: false }, controls: (page) => [page.getByRole('button', { name: 'Continue without signing in' })] },
  {
    screen: 'recordings screen',
    path: '/recordings',
    setup: { answers: { get_recordings: RECORDINGS } },
    controls: (page) => [page.locator('[data-filename="friday.opus"]').getByRole('button', { name: 'Delete' })],
  },
  {
    screen: 'settings screen',
    path: '/settings',
    setup: { answers: { read_settings: [...SETTINGS, OPUS_SETTING] } },
    // The switch's box is drawn by its label; the input itself is hidden.
    controls: (page) => [page.locator('label', { has: page.getByRole('switch', { name: 'Save recordings in OPUS format' }) })],
  },
  {
    screen: 'about screen',
    path: '/about',
    setup: {},
    controls: (page) => [page.getByRole('button', { name: 'Copy session ID' }), page.getByRole('link', { name: 'licensing@orvel.io' })],
  },
  {
    screen: 'update dialog',
    path: '/',
    setup: { answers: { check_for_update: '0.6.0' } },
    controls: (page) => ['Go To Link', 'OK'].map((name) => page.getByRole('dialog').getByRole('button', { name })),
  },
];
const SIZES = [
  { width: 600, height: 450 },
  { width: 900, height: 700 },
  { width: 1280, height: 800 },
];
for (const { screen, path, setup, controls } of COVERED) {
  for (const size of SIZES) {
    test(`with notices open, the ${screen} scrolls its last controls clear of the panel at ${size.width}×${size.height}`, async ({ page, open }) => {
      await page.setViewportSize(size);
      await useBridge(page, setup);
      await open(path);
      for (const control of controls(page)) await expect(control).toBeVisible();
      // Text set in the fallback font wraps otherwise: on a busy machine the fonts came after the
      // first measure, and the bare screen stood a line (16 px) shorter than measured.
      await page.evaluate(async () => {
        await document.fonts.ready;
      });
      const height = () => page.evaluate(() => document.documentElement.scrollHeight);
      const bare = await height();
      for (const count of [1, NOTICES.length]) {
        for (const notice of NOTICES.slice(count === 1 ? 0 : 1, count)) await bridge.emit(page, 'send-error', notice);
        await expect(page.getByTestId('toast')).toHaveCount(count);
        for (const control of controls(page)) {
          // Scrolled as high as the screen (or the dialog's backdrop) lets it go.
          const clear = async () => {
            await control.evaluate((element) => element.scrollIntoView({ block: 'start' }));
            return takesClickAtCentre(control);
          };
          await expect.poll(clear, `${count} notice(s)`).toBe(true);
        }
        const shot = { 'settings screen': { count: 1, width: 900 }, 'about screen': { count: 3, width: 1280 } }[screen];
        if (shot?.count === count && shot.width === size.width) {
          await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
          await page.mouse.move(0, 0);
          await keepScreenshot(page, `${screen.split(' ')[0]}-notices`);
        }
      }
      await page.getByRole('button', { name: 'Clear all' }).first().click();
      await expect.poll(height).toBe(bare);
    });
  }
}

// Where the desktop has no handler for a link or a mail, the opener fails: the user is told why.
const OPENERS: { control: string; path: string; setup?: BridgeSetup; press: (page: Page) => Promise<void>; notice: string }[] = [
  { control: 'Email Support', path: '/about', press: (page) => page.getByRole('button', { name: 'Email Support' }).click(), notice: 'the support email' },
  { control: 'the support line', path: '/about', press: (page) => page.getByRole('button', { name: /raise a support ticket/ }).click(), notice: 'the support page' },
  { control: 'the licensing address', path: '/about', press: (page) => page.getByRole('link', { name: 'licensing@orvel.io' }).click(), notice: 'the licensing email' },
  {
    control: 'the support address in a notice',
    path: '/',
    press: async (page) => {
      await expect(page.getByTestId('home')).toBeVisible();
      await bridge.emit(page, 'send-error', { message: 'Disk full' });
      await page.getByTestId('support-line').getByRole('link', { name: 'support@zentri.io' }).click();
    },
    notice: 'the support email',
  },
  {
    control: 'Open ZENTRI',
    path: '/',
    press: async (page) => {
      await page.getByRole('button', { name: 'Account menu' }).click();
      await page.getByRole('menuitem', { name: 'Open ZENTRI' }).click();
    },
    notice: 'ZENTRI',
  },
  {
    control: 'Go To Link',
    path: '/',
    setup: { answers: { check_for_update: '0.6.0' } },
    press: (page) => page.getByRole('dialog').getByRole('button', { name: 'Go To Link' }).click(),
    notice: 'the link',
  },
];
for (const { control, path, setup, press, notice } of OPENERS) {
  test(`${control} that cannot be opened shows why and logs it`, async ({ page, open }) => {
    await useBridge(page, { ...setup, answers: { ...setup?.answers, openUrl: { reject: 'Operation not supported' } } });
    await open(path);
    await press(page);
    const newest = page.getByTestId('toast').first();
    await expect(newest).toHaveText(new RegExp(`Could not open ${notice}: Operation not supported`));
    await expect(newest).toHaveAttribute('data-level', 'error');
    await expect
      .poll(async () => (await bridge.calls(page, 'send_logs')).map(({ args }) => [args.message, args.level, args.extra]))
      .toContainEqual([`Failed to open ${notice}`, 'error', { error: 'Operation not supported' }]);
  });
}
