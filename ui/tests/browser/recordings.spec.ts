import { bridge, useBridge } from './screens-bridge';
import { expect, keepScreenshot, SCREEN_SIZE, stopClock, test } from './screens';

test.use({
  viewport: SCREEN_SIZE,
  launchOptions: {
    executablePath: process.env.ORVEL_CHROMIUM ?? '/usr/bin/chromium',
    // Playback goes to a fake output: the test audio server is not this browser's concern. Sound
    // needs the user, as in the window's web view: an element plays only once a play() within a
    // user's activation has allowed it.
    args: ['--autoplay-policy=user-gesture-required', '--disable-audio-output'],
  },
});

const DAY = 86_400_000;
const now = Date.now();
const RECORDINGS = [
  { filename: 'ada_2025-03-05_14-03-22.wav', timestamp: now - 1000, size: 13_002_342, recordedBy: 'ada', callStartedAt: now - 600_000, processing: true },
  { filename: 'weekly sync.opus', timestamp: now - 3 * DAY, size: 2_097_152, recordedBy: null, callStartedAt: null },
  { filename: 'kickoff.ogg', timestamp: Date.UTC(2025, 2, 5, 12), size: 1_048_576 },
];

// A short silent WAV: the preview's bytes as the native side answers them.
function wavBase64(seconds: number): string {
  const rate = 8000;
  const data = Buffer.alloc(rate * seconds * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]).toString('base64');
}

const row = (page: import('@playwright/test').Page, filename: string) => page.locator(`[data-filename="${filename}"]`);

test('rows: names, ages, sizes, search on the display name, and the recording in progress left out', async ({ page, open }) => {
  await useBridge(page, {
    answers: { get_recordings: RECORDINGS, status_recording: { status: 'recording', elapsedMs: 0, filename: 'weekly sync' } },
  });
  await open('/');
  await page.getByRole('button', { name: 'View recordings' }).click();
  const first = row(page, RECORDINGS[0].filename);
  await expect(first).toContainText('ada_2025-03-05_14:03:22');
  await expect(first).toContainText('Today • 12.4 MB');
  await expect(first).toContainText('Processing');
  await expect(first).toContainText('Recorded by: ada');
  await expect(row(page, 'kickoff.ogg')).toContainText('5 Mar 2025 • 1.0 MB');
  await expect(row(page, 'weekly sync.opus')).toHaveCount(0);
  await page.mouse.move(0, 0);
  await keepScreenshot(page, 'recordings');

  await bridge.emit(page, 'recording-status', { status: 'stopped', elapsedMs: 0, filename: null });
  const search = page.getByPlaceholder('Search recordings...');
  await search.fill('14:03');
  await expect(page.getByTestId('recording-row')).toHaveCount(1);
  await search.fill('');
  await expect(row(page, 'weekly sync.opus')).toContainText('3 days ago • 2.0 MB');
  await search.fill('nothing like it');
  await expect(page.getByText('No recordings found matching your search')).toBeVisible();
});

test('a recording started from home is not listed when its status event came before the start\'s answer', async ({ page, open }) => {
  const live = { filename: 'ada_2026-12-14_16-02-10.wav', timestamp: now, size: 1_764_044, recordedBy: 'ada', processing: true };
  await useBridge(page, { answers: { get_recordings: [live, ...RECORDINGS] } });
  await open('/');
  await bridge.hold(page, 'start_recording');
  await page.getByRole('button', { name: 'Start recording' }).click();
  await expect.poll(async () => (await bridge.calls(page, 'start_recording')).length).toBe(1);
  await bridge.emit(page, 'recording-status', { status: 'recording', elapsedMs: 0, filename: 'ada_2026-12-14_16-02-10' });
  await bridge.release(page, 'start_recording', null);
  await expect(page.getByTestId('recording-status')).toHaveText('Recording');
  await page.getByRole('button', { name: 'View recordings' }).click();
  await expect(row(page, 'kickoff.ogg')).toBeVisible();
  await expect(row(page, live.filename)).toHaveCount(0);
});

test('upload progress at 0, 40, 60 and 100 %, throttled to the latest figure; a reload keeps the marks; cancel clears them quietly', async ({ page, open }) => {
  await stopClock(page);
  await useBridge(page, { answers: { get_recordings: RECORDINGS } });
  await open('/recordings');
  const target = row(page, 'weekly sync.opus');
  await expect(target).toBeVisible();
  await bridge.hold(page, 'upload_recording');
  await target.getByRole('button', { name: 'Upload' }).click();
  const percent = target.getByTestId('upload-percent');
  await expect(percent).toHaveText('0%');
  await expect(target.getByTestId('upload-progress')).toContainText('Calculating...');
  await expect(target.getByRole('button', { name: 'Delete' })).toBeDisabled();
  expect((await bridge.calls(page, 'upload_recording'))[0].args).toEqual({
    filename: 'weekly sync.opus',
    apiUrl: 'https://app.zentri.io/api/zentri',
  });

  const progress = (p: number) => ({ filename: 'weekly sync.opus', bytesUploaded: (2_097_152 * p) / 100, totalBytes: 2_097_152, percent: p });
  await page.clock.runFor(2000);
  await bridge.emit(page, 'upload-progress', progress(40));
  await expect(percent).toHaveText('40%');
  await expect(target.getByTestId('upload-progress')).toContainText('3s remaining');
  await bridge.emit(page, 'upload-progress', progress(60));
  await expect(percent).toHaveText('40%');

  await bridge.setAnswer(page, 'get_recordings', RECORDINGS.slice(1));
  await bridge.emit(page, 'recording-normalized', { filename: RECORDINGS[0].filename, success: true, error: null });
  await expect(row(page, RECORDINGS[0].filename)).toHaveCount(0);
  await expect(percent).toHaveText('40%');
  await expect(target.getByRole('button', { name: 'Cancel Upload' })).toBeVisible();
  await expect(target.getByRole('button', { name: 'Delete' })).toBeDisabled();
  // The figure held back shows when its window ends.
  await page.clock.runFor(500);
  await expect(percent).toHaveText('60%');
  await expect(target.getByTestId('upload-progress')).toContainText('2s remaining');
  // No figure comes, yet the time left moves on with the clock: 60 % in 4 s leaves 2.7 s.
  await page.clock.runFor(1500);
  await expect(target.getByTestId('upload-progress')).toContainText('3s remaining');

  await bridge.emit(page, 'upload-progress', progress(100));
  await expect(percent).toHaveText('100%');

  await target.getByRole('button', { name: 'Cancel Upload' }).click();
  await expect.poll(async () => (await bridge.calls(page, 'cancel_upload')).map((c) => c.args)).toEqual([{ filename: 'weekly sync.opus' }]);
  await bridge.release(page, 'upload_recording', 'Upload Cancelled');
  await expect(target.getByRole('button', { name: 'Upload' })).toBeVisible();
  await expect(target.getByRole('button', { name: 'Delete' })).toBeEnabled();
  await expect(target.getByTestId('upload-progress')).toHaveCount(0);
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await expect(page.getByTestId('toast')).toHaveCount(0);
});

test('a processing recording asks before uploading; two uploads that complete together each say so', async ({ page, open }) => {
  await useBridge(page, { answers: { get_recordings: RECORDINGS } });
  await open('/recordings');
  const first = row(page, RECORDINGS[0].filename);
  await first.getByRole('button', { name: 'Upload' }).click();
  const ask = page.getByRole('dialog', { name: 'Post-processing incomplete' });
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await expect(ask).toHaveCount(0);
  expect(await bridge.calls(page, 'upload_recording')).toHaveLength(0);

  await bridge.hold(page, 'upload_recording');
  await first.getByRole('button', { name: 'Upload' }).click();
  await ask.getByRole('button', { name: 'Upload' }).click();
  await row(page, 'kickoff.ogg').getByRole('button', { name: 'Upload' }).click();
  await expect.poll(async () => (await bridge.calls(page, 'upload_recording')).length).toBe(2);
  await bridge.release(page, 'upload_recording', 'Upload Completed');
  const done = page.getByRole('dialog', { name: 'Upload Successful' });
  await expect(done).toContainText('Recording "ada_2025-03-05_14:03:22" uploaded successfully.');
  await done.getByRole('button', { name: 'OK' }).click();
  await expect(done).toContainText('Recording "kickoff" uploaded successfully.');
  await done.getByRole('button', { name: 'OK' }).click();
  await expect(done).toHaveCount(0);
});

test('rename: unchanged sends nothing, blank is refused, a new name is sent with the extension', async ({ page, open }) => {
  await useBridge(page, { answers: { get_recordings: RECORDINGS } });
  await open('/recordings');
  const target = row(page, 'kickoff.ogg');
  await target.getByTitle('Click to rename').click();
  const field = target.getByRole('textbox', { name: 'New name' });
  await expect(field).toBeFocused();
  await expect(field).toHaveValue('kickoff');
  await field.press('Enter');
  await expect(field).toHaveCount(0);

  await target.getByTitle('Click to rename').click();
  await field.fill('   ');
  await field.press('Enter');
  await expect(page.getByTestId('toast')).toContainText('Filename cannot be empty');
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await expect(field).toBeVisible();

  await field.fill(' kick-off call ');
  await target.getByRole('button', { name: 'Save' }).click();
  await expect.poll(async () => (await bridge.calls(page, 'rename_recording')).map((c) => c.args)).toEqual([
    { oldFilename: 'kickoff.ogg', newFilename: 'kick-off call.ogg' },
  ]);
  await expect(field).toHaveCount(0);
});

// A dialog does not take the focus when it opens: a result or a notice that comes while a name is
// typed opens over the field, which keeps the focus. Escape is then the dialog's alone.
test('Escape over a rename being typed closes only the dialog; the next Escape cancels the rename', async ({ page, open }) => {
  await useBridge(page, { answers: { get_recordings: RECORDINGS } });
  // The update check's answer waits, so that its notice (the layout's dialog) opens over the rename too.
  await page.addInitScript(() => (window as unknown as { __hold(command: string): void }).__hold('check_for_update'));
  await open('/recordings');
  const target = row(page, 'kickoff.ogg');
  await bridge.hold(page, 'upload_recording');
  await row(page, 'weekly sync.opus').getByRole('button', { name: 'Upload' }).click();
  await expect.poll(async () => (await bridge.calls(page, 'upload_recording')).length).toBe(1);
  await target.getByTitle('Click to rename').click();
  const field = target.getByRole('textbox', { name: 'New name' });
  await expect(field).toBeFocused();
  await page.keyboard.press('End');
  await page.keyboard.type(' call');
  await expect(field).toHaveValue('kickoff call');

  const dialogs: [string, () => Promise<void>, string][] = [
    ['Upload Successful', () => bridge.release(page, 'upload_recording', 'Upload Completed'), ' one'],
    ['Update Available', () => bridge.release(page, 'check_for_update', '0.6.0'), ' two'],
  ];
  let typed = 'kickoff call';
  for (const [name, arrive, more] of dialogs) {
    await arrive();
    const dialog = page.getByRole('dialog', { name });
    await expect(dialog).toBeVisible();
    await expect(field).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    // The rename stays as it was typed, and typing goes on in it.
    await expect(field).toHaveValue(typed);
    await expect(field).toBeFocused();
    await page.keyboard.type(more);
    typed += more;
    await expect(field).toHaveValue(typed);
  }

  // With no dialog open, Escape cancels the rename as before.
  await page.keyboard.press('Escape');
  await expect(field).toHaveCount(0);
  await expect(target.getByTitle('Click to rename')).toHaveText('kickoff');
  expect(await bridge.calls(page, 'rename_recording')).toHaveLength(0);
});

test('preview plays the answered clip and stops at 30 seconds', async ({ page, open }) => {
  await useBridge(page, { answers: { get_recordings: RECORDINGS, preview_recording: { data: wavBase64(40), mimeType: 'audio/wav' } } });
  await open('/recordings');
  const target = row(page, 'kickoff.ogg');
  await target.getByRole('button', { name: 'Preview first 30 seconds' }).click();
  // The row shows loading until the media pipeline has started playing, slow on a busy machine.
  await expect(target.getByRole('button', { name: 'Stop Preview' })).toBeVisible({ timeout: 30_000 });
  const src = await page.evaluate(() => (window as unknown as { __players: HTMLMediaElement[] }).__players[0].src);
  expect(src).toMatch(/^blob:/);
  // Past 30 seconds the screen stops the player, however long the clip.
  await page.evaluate(() => {
    const player = (window as unknown as { __players: HTMLMediaElement[] }).__players[0];
    Object.defineProperty(player, 'currentTime', { get: () => 30.2, set: () => {}, configurable: true });
    player.dispatchEvent(new Event('timeupdate'));
  });
  await expect(target.getByRole('button', { name: 'Preview first 30 seconds' })).toBeVisible();
  expect(await page.evaluate(() => (window as unknown as { __players: HTMLMediaElement[] }).__players[0].paused)).toBe(true);
});

test('a preview asked for while another loads: only the last one plays', async ({ page, open }) => {
  await useBridge(page, { answers: { get_recordings: RECORDINGS } });
  await open('/recordings');
  await bridge.hold(page, 'preview_recording');
  const first = row(page, 'kickoff.ogg');
  const second = row(page, 'weekly sync.opus');
  await first.getByRole('button', { name: 'Preview first 30 seconds' }).click();
  await expect(first.getByRole('button', { name: 'Loading preview' })).toBeDisabled();
  await second.getByRole('button', { name: 'Preview first 30 seconds' }).click();
  await expect(second.getByRole('button', { name: 'Loading preview' })).toBeDisabled();
  // Both answers arrive, the first row's first.
  await bridge.release(page, 'preview_recording', { data: wavBase64(40), mimeType: 'audio/wav' });
  await expect(second.getByRole('button', { name: 'Stop Preview' })).toBeVisible();
  await expect(first.getByRole('button', { name: 'Preview first 30 seconds' })).toBeVisible();
  // Each click made its player; only the second row's was given a clip.
  const players = () =>
    page.evaluate(() => (window as unknown as { __players: HTMLMediaElement[] }).__players.map((p) => ({ clip: p.src.startsWith('blob:'), paused: p.paused })));
  expect(await players()).toEqual([{ clip: false, paused: true }, { clip: true, paused: false }]);
  await second.getByRole('button', { name: 'Stop Preview' }).click();
  expect((await players()).map((p) => p.paused)).toEqual([true, true]);
});

test('a preview answered after the click\'s activation has gone plays, shows it loads meanwhile, and stops', async ({ page, open }) => {
  await useBridge(page, { answers: { get_recordings: RECORDINGS } });
  await open('/recordings');
  await bridge.hold(page, 'preview_recording');
  const target = row(page, 'kickoff.ogg');
  await target.getByRole('button', { name: 'Preview first 30 seconds' }).click();
  await expect(target.getByRole('button', { name: 'Loading preview' })).toBeDisabled();
  await bridge.releaseLate(page, 'preview_recording', { data: wavBase64(40), mimeType: 'audio/wav' });
  await expect(target.getByRole('button', { name: 'Loading preview' })).toHaveCount(0);
  expect(await page.getByTestId('toast').allTextContents()).toEqual([]);
  await target.getByRole('button', { name: 'Stop Preview' }).click();
  await expect(target.getByRole('button', { name: 'Preview first 30 seconds' })).toBeVisible();
  expect(await page.evaluate(() => (window as unknown as { __players: HTMLMediaElement[] }).__players.map((p) => p.paused))).toEqual([true]);
});

test('delete asks, Escape cancels, then deletes and reloads', async ({ page, open }) => {
  await useBridge(page, { answers: { get_recordings: RECORDINGS } });
  await open('/recordings');
  const remove = row(page, 'kickoff.ogg').getByRole('button', { name: 'Delete' });
  await remove.click();
  const ask = page.getByRole('dialog', { name: 'Delete Recording?' });
  await expect(ask).toContainText('Are you sure you want to permanently delete this file?');
  await page.keyboard.press('Escape');
  await expect(ask).toHaveCount(0);
  expect(await bridge.calls(page, 'delete_recordings')).toHaveLength(0);

  await remove.click();
  await bridge.setAnswer(page, 'get_recordings', RECORDINGS.slice(0, 2));
  await ask.getByRole('button', { name: 'Delete' }).click();
  await expect(row(page, 'kickoff.ogg')).toHaveCount(0);
  expect((await bridge.calls(page, 'delete_recordings'))[0].args).toEqual({ filename: 'kickoff.ogg' });
});

test('an empty library says so', async ({ page, open }) => {
  await useBridge(page);
  await open('/recordings');
  await expect(page.getByText('No recordings yet')).toBeVisible();
});
