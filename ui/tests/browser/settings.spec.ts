import type { Page } from '@playwright/test';
import { bridge, useBridge } from './screens-bridge';
import { expect, keepScreenshot, SCREEN_SIZE, stopClock, test } from './screens';

test.use({ viewport: SCREEN_SIZE });

const RESERVED = 'That shortcut is reserved or unsafe — please choose another';
const NO_MODIFIER = 'Invalid shortcut — must include at least one modifier (Ctrl/Alt/Shift/Cmd)';
const NOT_REGISTRABLE = 'That key cannot be used for a global shortcut — use Ctrl, Alt or Shift with a letter or digit';

const savedShortcuts = async (page: Page) =>
  (await bridge.calls(page, 'update_setting')).filter((c) => c.args.key === 'systemRecordKey').map((c) => c.args.value);

// Each case starts a capture on the field showing Ctrl+Shift+R, presses keys (a name alone is a
// press; "+Name" holds it down, "-Name" lets go), and names what the field then shows.
const cases: { name: string; keys: string[]; shows: string; refusal?: string; saved?: string }[] = [
  { name: 'a letter alone is refused', keys: ['r'], shows: 'R', refusal: NO_MODIFIER },
  { name: 'modifiers build up, then a letter commits', keys: ['+Control', '+Alt', 'k', '-Alt', '-Control'], shows: 'Ctrl+Alt+K', saved: 'Ctrl+Alt+K' },
  { name: 'a reserved combination is refused', keys: ['+Control', 'c', '-Control'], shows: 'Ctrl', refusal: RESERVED },
  { name: 'a key the native side cannot register is refused', keys: ['+Control', 'F9', '-Control'], shows: 'Ctrl', refusal: NOT_REGISTRABLE },
  { name: 'Meta is refused', keys: ['+Meta', 'j', '-Meta'], shows: 'Meta', refusal: NOT_REGISTRABLE },
];

test.describe('the shortcut field', () => {
  for (const c of cases) {
    test(c.name, async ({ page, open }) => {
      await stopClock(page);
      await useBridge(page, { platform: 'Linux x86_64' });
      await open('/settings');
      const field = page.getByRole('textbox', { name: 'Keyboard shortcut input' });
      await expect(field).toHaveValue('Ctrl+Shift+R');
      await field.click();
      await expect(page.getByText('Recording… press desired shortcut or Esc to cancel')).toBeVisible();
      for (const key of c.keys) {
        if (key.startsWith('+')) await page.keyboard.down(key.slice(1));
        else if (key.startsWith('-')) await page.keyboard.up(key.slice(1));
        else await page.keyboard.press(key);
      }
      if (c.refusal) {
        await expect(page.getByTestId('shortcut-refusal')).toHaveText(c.refusal);
        await expect(field).toHaveClass(/border-red-500/);
        await page.clock.runFor(1500);
        await expect(field).toHaveValue('Ctrl+Shift+R');
        await expect(page.getByText('Recording… press desired shortcut or Esc to cancel')).toBeVisible();
        expect(await savedShortcuts(page)).toEqual([]);
      } else {
        await expect(field).toHaveValue(c.shows);
        await expect(field).not.toBeFocused();
        expect(await savedShortcuts(page)).toEqual([{ string: c.saved }]);
      }
    });
  }

  test('modifiers show as they are held; Escape and leaving the field restore the shortcut', async ({ page, open }) => {
    await useBridge(page, { platform: 'Linux x86_64' });
    await open('/settings');
    const field = page.getByRole('textbox', { name: 'Keyboard shortcut input' });
    await field.click();
    await page.keyboard.down('Control');
    await expect(field).toHaveValue('Ctrl');
    await page.keyboard.down('Shift');
    await expect(field).toHaveValue('Ctrl+Shift');
    await page.keyboard.press('Escape');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await expect(field).toHaveValue('Ctrl+Shift+R');
    await expect(field).not.toBeFocused();

    await field.click();
    await page.keyboard.down('Control');
    await expect(field).toHaveValue('Ctrl');
    await page.getByRole('heading', { name: 'Settings' }).click();
    await page.keyboard.up('Control');
    await expect(field).toHaveValue('Ctrl+Shift+R');
    expect(await savedShortcuts(page)).toEqual([]);

    await page.getByRole('button', { name: 'Clear shortcut' }).click();
    await expect(field).toHaveValue('');
    await expect(field).toHaveAttribute('placeholder', 'Click and press shortcut');
    expect(await savedShortcuts(page)).toEqual([{ string: '' }]);
  });

  test('Clear during a capture, then Escape: the field stays empty, as saved', async ({ page, open }) => {
    await useBridge(page, { platform: 'Linux x86_64' });
    await open('/settings');
    const field = page.getByRole('textbox', { name: 'Keyboard shortcut input' });
    await field.click();
    await page.getByRole('button', { name: 'Clear shortcut' }).click();
    await expect(field).toHaveValue('');
    await expect(field).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(field).not.toBeFocused();
    await expect(field).toHaveValue('');
    expect(await savedShortcuts(page)).toEqual([{ string: '' }]);
  });

  // Wherever the global shortcut is registered, a capture switches it off, so that pressing it in
  // the field does not start a recording, and on again when it ends.
  for (const [platform, switched] of [
    ['Win32', true],
    ['Linux x86_64', true],
    ['MacIntel', false],
  ] as const) {
    test(`on ${platform} a capture ${switched ? 'switches the global shortcuts off and on again' : 'leaves them alone'}`, async ({
      page,
      open,
    }) => {
      await useBridge(page, { platform });
      await open('/settings');
      const startUp = switched ? 1 : 0;
      await expect.poll(async () => (await bridge.calls(page, 'enable_keys')).length).toBe(startUp);
      await page.getByRole('textbox', { name: 'Keyboard shortcut input' }).click();
      await expect(page.getByText('Recording… press desired shortcut or Esc to cancel')).toBeVisible();
      await expect.poll(async () => (await bridge.calls(page, 'disable_keys')).length).toBe(switched ? 1 : 0);
      await page.keyboard.press('Escape');
      await expect(page.getByText('Recording… press desired shortcut or Esc to cancel')).toHaveCount(0);
      await expect.poll(async () => (await bridge.calls(page, 'enable_keys')).length).toBe(startUp + (switched ? 1 : 0));
    });
  }
});

test('a change that is not saved shows the saved value again, with the notice', async ({ page, open }) => {
  await useBridge(page, { platform: 'Linux x86_64', answers: { update_setting: { reject: 'settings file is read-only' } } });
  await open('/settings');
  const toSwitch = page.getByRole('switch', { name: 'Allow multiple devices' });
  await expect(toSwitch).not.toBeChecked();
  await toSwitch.click({ force: true });
  const notice = 'Failed to update setting in GTK backend, error: settings file is read-only';
  await expect(page.getByTestId('toast')).toContainText(notice);
  await expect(toSwitch).not.toBeChecked();

  const field = page.getByRole('textbox', { name: 'Keyboard shortcut input' });
  await field.click();
  await page.keyboard.down('Control');
  await page.keyboard.press('k');
  await page.keyboard.up('Control');
  await expect(page.getByTestId('toast')).toHaveCount(2);
  await expect(field).toHaveValue('Ctrl+Shift+R');
  await page.getByRole('button', { name: 'Clear shortcut' }).click();
  await expect(page.getByTestId('toast')).toHaveCount(3);
  await expect(field).toHaveValue('Ctrl+Shift+R');
  expect(await savedShortcuts(page)).toEqual([{ string: 'Ctrl+K' }, { string: '' }]);
});

test('the settings screen shows a card per setting; a switch saves its new state once', async ({ page, open }) => {
  await useBridge(page);
  await open('/settings');
  await expect(page.getByTestId('setting-allowMultipleDevices')).toContainText('Record from several inputs or outputs at once');
  await page.mouse.move(0, 0);
  await keepScreenshot(page, 'settings');
  await page.getByRole('switch', { name: 'Allow multiple devices' }).click({ force: true });
  await expect.poll(async () => (await bridge.calls(page, 'update_setting')).map((c) => c.args)).toEqual([
    { key: 'allowMultipleDevices', value: { boolean: true } },
  ]);
});
