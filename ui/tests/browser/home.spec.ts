import { bridge, DEVICES, SETTINGS, USER, useBridge } from './screens-bridge';
import { expect, keepScreenshot, SCREEN_SIZE, stopClock, test } from './screens';

test.use({ viewport: SCREEN_SIZE });

const status = (s: string, elapsedMs: number) => ({ status: s, elapsedMs, filename: 'rec' });

test('the recorder panel: idle card, elapsed formats, paused and pending states', async ({ page, open }) => {
  // The elapsed time ticks on from each status: stopped, it shows what the status said.
  await stopClock(page);
  await useBridge(page);
  await open('/');
  const start = page.getByRole('button', { name: 'Start recording' });
  await expect(start).toContainText('Ready to Record');
  await expect(page.getByRole('button', { name: 'Account menu' })).toContainText('AL');

  for (const [state, ms, time, pill] of [
    ['recording', 3_725_000, '01:02:05', 'Recording'],
    ['recording', 59_999, '00:59', 'Recording'],
    ['paused', 65_000, '01:05', 'Paused'],
  ] as const) {
    await bridge.emit(page, 'recording-status', status(state, ms));
    await expect(page.getByTestId('recording-elapsed')).toHaveText(`${time} elapsed`);
    await expect(page.getByTestId('recording-status')).toHaveText(pill);
  }
  await expect(page.getByRole('button', { name: 'Resume recording' })).toBeEnabled();

  await bridge.hold(page, 'resume_recording');
  await page.getByRole('button', { name: 'Resume recording' }).click();
  await expect(page.getByTestId('recording-status')).toHaveText('Updating');
  await expect(page.getByRole('button', { name: 'Stop recording' })).toBeDisabled();
  await expect(page.getByTestId('recording-controls').getByRole('button').nth(1)).toBeDisabled();
  await bridge.release(page, 'resume_recording', null);
  await expect(page.getByTestId('recording-status')).toHaveText('Recording');
  await expect(page.getByRole('button', { name: 'Pause recording' })).toBeEnabled();
});

test('a start leaves the device lists where they are and spreads its changes over screen updates', async ({ page, open }) => {
  // What moves at a start is repainted, and painted without a graphics processor a repaint of the
  // window's lower half stalls its frames on a busy machine. The card's text cannot be selected: a
  // selection begun by the click and removed with the card made the window repaint all of itself.
  await stopClock(page);
  await useBridge(page);
  await open('/');
  const top = async () => (await page.getByTestId('input-devices').boundingBox())!.y;
  const idle = await top();
  const card = page.getByRole('button', { name: 'Start recording' });
  expect(await card.evaluate((element) => getComputedStyle(element).userSelect)).toBe('none');
  const spectrum = page.getByRole('img', { name: 'Live input spectrum' });
  await bridge.hold(page, 'start_recording');
  await card.click();
  await expect(page.getByTestId('recording-status')).toHaveText('Updating');
  expect(await top()).toBe(idle);
  await expect(spectrum).toHaveCount(0);
  // The spectrum comes once the panel has been painted, before the start answers.
  await page.clock.runFor(100);
  await expect(spectrum).toBeVisible();
  expect(await top()).toBe(idle);
  await bridge.release(page, 'start_recording', null);
  await expect(page.getByTestId('recording-status')).toHaveText('Recording');
  expect(await top()).toBe(idle);
});

for (const [speed, answerMs] of [
  ['fast', 10],
  ['slow', 1000],
] as const) {
  test(`a double click on "Ready to Record" leaves one recording running; a later click on Stop stops it (start answering ${speed})`, async ({
    page,
    open,
  }) => {
    await stopClock(page);
    await useBridge(page, { answers: { start_recording: { delayMs: answerMs, value: null } } });
    await open('/');
    // The left end of the title, where Stop comes up.
    const box = (await page.getByText('Ready to Record').boundingBox())!;
    const [x, y] = [box.x + 10, box.y + box.height / 2];
    const stop = page.getByRole('button', { name: 'Stop recording' });
    const pill = page.getByTestId('recording-status');

    await page.mouse.click(x, y);
    // From the click to the answer: "Updating", with Stop and Pause disabled.
    await expect(pill).toHaveText('Updating');
    await expect(stop).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Pause recording' })).toBeDisabled();
    // The second click, sent as a click of its own (not counted as a double click), lands on Stop.
    await page.clock.runFor(150);
    expect(await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('button')?.ariaLabel, [x, y])).toBe(
      'Stop recording',
    );
    await page.mouse.click(x, y);
    await page.clock.runFor(answerMs);
    await expect(pill).toHaveText('Recording');
    await page.clock.runFor(1000);
    await expect(pill).toHaveText('Recording');
    expect(await bridge.calls(page, 'start_recording')).toHaveLength(1);
    expect(await bridge.calls(page, 'stop_recording')).toHaveLength(0);
    expect(await bridge.calls(page, 'pause_recording')).toHaveLength(0);

    await stop.click();
    await expect.poll(async () => (await bridge.calls(page, 'stop_recording')).length).toBe(1);
  });
}

// A double click on Stop: the second click lands on the card that the stop brings back. The card
// is dimmed and takes no press until a double-click interval after the stop answered.
for (const [speed, answerMs] of [
  ['fast', 10],
  ['slow', 1000],
] as const) {
  test(`a double click on Stop leaves the recording stopped and starts none (stop answering ${speed})`, async ({ page, open }) => {
    await stopClock(page);
    await useBridge(page, {
      answers: { status_recording: status('recording', 1000), stop_recording: { delayMs: answerMs, value: null } },
    });
    await open('/');
    const stop = page.getByRole('button', { name: 'Stop recording' });
    await expect(stop).toBeEnabled();
    const box = (await stop.boundingBox())!;
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    const card = page.getByRole('button', { name: 'Start recording' });

    await page.mouse.click(x, y);
    await bridge.emit(page, 'recording-status', { status: 'stopped', elapsedMs: 0, filename: null });
    await expect(card).toBeVisible();
    await expect(card).toHaveAttribute('aria-disabled', 'true');
    expect(await card.evaluate((element) => getComputedStyle(element).opacity)).toBe('0.5');
    // The second click, sent as a click of its own, lands on the card.
    await page.clock.runFor(150);
    await page.mouse.click(x, y);
    await page.clock.runFor(answerMs + 349);
    await expect(card).toHaveAttribute('aria-disabled', 'true');
    expect(await bridge.calls(page, 'start_recording')).toHaveLength(0);
    expect(await bridge.calls(page, 'stop_recording')).toHaveLength(1);

    await page.clock.runFor(1);
    await expect(card).toHaveAttribute('aria-disabled', 'false');
    await card.click();
    await expect.poll(async () => (await bridge.calls(page, 'start_recording')).length).toBe(1);
  });
}

// Stop and Pause are disabled, and look it (dimmed, not pulsing), for exactly as long as a press on
// them would be dropped: while the start runs, though the native status event came before its
// answer, and after a start from the card for a double-click interval past the answer.
for (const [how, guardMs] of [
  ['the card', 500],
  ['the global shortcut', 0],
] as const) {
  test(`after a start from ${how}, Stop takes a press as soon as it looks ready`, async ({ page, open }) => {
    await stopClock(page);
    await useBridge(page, { platform: 'Linux x86_64' });
    await open('/');
    const stop = page.getByRole('button', { name: 'Stop recording' });
    const pause = page.getByRole('button', { name: 'Pause recording' });
    const look = async () => [await stop.isEnabled(), await pause.isEnabled(), await stop.evaluate((b) => getComputedStyle(b).opacity)];
    const notReady = [false, false, '0.5'];
    await expect(page.getByRole('button', { name: 'Start recording' })).toBeVisible();

    await bridge.hold(page, 'start_recording');
    if (how === 'the card') await page.getByRole('button', { name: 'Start recording' }).click();
    else await bridge.emit(page, 'action-recording', null);
    await expect(stop).toBeDisabled();
    await bridge.emit(page, 'recording-status', status('recording', 0));
    await expect(page.getByTestId('recording-status')).toHaveText('Recording');
    expect(await look()).toEqual(notReady);
    await stop.click({ force: true });
    await page.clock.runFor(1000);
    expect(await look()).toEqual(notReady);

    await bridge.release(page, 'start_recording', null);
    if (guardMs > 0) {
      await page.clock.runFor(guardMs - 1);
      expect(await look()).toEqual(notReady);
      await page.clock.runFor(1);
    }
    await expect(stop).toBeEnabled();
    expect(await look()).toEqual([true, true, '1']);
    expect(await bridge.calls(page, 'stop_recording')).toHaveLength(0);
    await stop.click();
    await expect.poll(async () => (await bridge.calls(page, 'stop_recording')).length).toBe(1);
  });
}

test('refresh runs once within its cooldown and again after it', async ({ page, open }) => {
  await stopClock(page);
  await useBridge(page);
  await open('/');
  const refreshIn = page.getByRole('button', { name: 'Refresh input devices' });
  const refreshOut = page.getByRole('button', { name: 'Refresh output devices' });
  await expect(refreshIn).toBeEnabled();
  await refreshIn.click();
  await expect(refreshOut).toBeDisabled();
  await refreshOut.click({ force: true });
  expect(await bridge.calls(page, 'refresh_audio_devices')).toHaveLength(1);
  await page.clock.runFor(1900);
  await expect(refreshIn).toBeDisabled();
  await page.clock.runFor(200);
  await expect(refreshIn).toBeEnabled();
  await refreshOut.click();
  await expect.poll(async () => (await bridge.calls(page, 'refresh_audio_devices')).length).toBe(2);
});

test('the live spectrum: 24 bars, smoothed levels, drawn from level 0 up to level 1', async ({ page, open }) => {
  await useBridge(page, { answers: { status_recording: status('recording', 1000) } });
  await open('/');
  const input = page.getByRole('img', { name: 'Live input spectrum' });
  const bars = input.getByTestId('audio-waveform-bar');
  await expect(bars).toHaveCount(24);
  // The height a bar shows is the part of it that its gradient covers.
  const style = (n: number) => bars.nth(n).evaluate((bar) => [bar.style.backgroundSize.split(' ')[1], bar.style.opacity]);
  expect(await style(0)).toEqual(['12%', '0.35']);

  const ones = new Array(10).fill(1);
  await bridge.emit(page, 'recording-spectrum', { inputBands: [...ones, 1.7] });
  await expect.poll(() => style(0)).toEqual(['69%', '0.65']);
  expect(await style(10)).toEqual(['69%', '0.65']);
  expect(await style(11)).toEqual(['12%', '0.35']);
  // What shows of bar 0 stands on the box's bottom edge and is 69 % of the box tall.
  const shown = await bars.nth(0).evaluate((bar) => {
    const box = bar.parentElement!.getBoundingClientRect();
    return (box.bottom - bar.getBoundingClientRect().top) / box.height;
  });
  expect(shown).toBeCloseTo(0.69, 2);
  await expect(page.getByRole('img', { name: 'Live output spectrum' }).getByTestId('audio-waveform-bar').first()).toHaveAttribute(
    'style',
    /background-size: 100% 12%/,
  );

  await bridge.emit(page, 'recording-spectrum', { inputBands: [0] });
  await expect.poll(() => style(0)).toEqual(['59%', String(0.65 * 0.82)]);

  for (let i = 0; i < 8; i++) await bridge.emit(page, 'recording-spectrum', { inputBands: { bands: [1] } });
  await expect.poll(async () => (await style(0))[0]).toBe('100%');
  expect(Number((await style(0))[1])).toBeGreaterThan(0.99);
  await page.mouse.move(0, 0);
  await keepScreenshot(page, 'home-recording');

  await bridge.emit(page, 'recording-status', status('paused', 2000));
  await expect(input).toHaveCount(0);
  await bridge.emit(page, 'recording-status', status('recording', 2000));
  expect(await style(0)).toEqual(['12%', '0.35']);
});

test('single choice replaces a side\'s device with radios; multiple choice toggles with checkboxes', async ({ page, open }) => {
  await useBridge(page);
  await open('/');
  const headset = page.locator('#input-device-mic-2');
  await expect(headset).toHaveAttribute('type', 'radio');
  await expect(page.getByTestId('input-devices')).toContainText('(Default)');
  await headset.click();
  await expect.poll(async () => (await bridge.calls(page, 'set_selected_device'))[0]?.args).toEqual({
    deviceId: 'mic-2',
    deviceType: 'input',
  });
  // The list the store re-reads still selects the first microphone: that is what shows.
  await expect(page.locator('#input-device-mic-1')).toBeChecked();
  await expect(headset).not.toBeChecked();

  await bridge.setAnswer(page, 'update_setting', [{ ...SETTINGS[0], value: { boolean: true } }, SETTINGS[1]]);
  await bridge.setAnswer(page, 'get_audio_devices', DEVICES.map((d) => (d.id === 'mic-2' ? { ...d, is_selected: true } : d)));
  await page.getByRole('button', { name: 'Account menu' }).click();
  await page.getByRole('menuitem', { name: 'User Settings' }).click();
  await page.getByRole('switch', { name: 'Allow multiple devices' }).click({ force: true });
  await page.getByRole('button', { name: 'Back to home' }).click();
  await expect(headset).toHaveAttribute('type', 'checkbox');
  await expect(headset).toBeChecked();
  await expect(page.locator('#input-device-mic-1')).toBeChecked();
  await headset.click();
  await expect.poll(async () => (await bridge.calls(page, 'toggle_selected_device'))[0]?.args).toEqual({ deviceId: 'mic-2' });
});

test('a picture that cannot be loaded gives way to the initials', async ({ page, open }) => {
  await useBridge(page, { user: { ...USER, picture: '/images/missing-avatar.png' } });
  await open('/');
  await expect(page.getByRole('button', { name: 'Account menu' }).getByLabel('User initials')).toHaveText('AL');
  await expect(page.getByRole('button', { name: 'Account menu' }).locator('img')).toHaveCount(0);
});

test('the account menu refuses to sign out during a recording', async ({ page, open }) => {
  await useBridge(page, { answers: { status_recording: status('recording', 1000) } });
  await open('/');
  await page.getByRole('button', { name: 'Account menu' }).click();
  await expect(page.getByTestId('account-menu')).toContainText('ada.lovelace@example.com');
  await page.getByRole('menuitem', { name: 'Log Out' }).click();
  await expect(page.getByTestId('toast')).toContainText('Prevented logout while a recording is in progress.');
  await expect(page.getByTestId('account-menu')).toHaveCount(0);
  expect(await bridge.calls(page, 'revoke_refresh_token')).toHaveLength(0);
  await expect(page).toHaveURL(/:\d+\/$/);
});
