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
    // Off Windows the field leaves the global shortcuts alone; the one enable_keys is the start-up's.
    expect(await bridge.calls(page, 'disable_keys')).toHaveLength(0);
    expect(await bridge.calls(page, 'enable_keys')).toHaveLength(1);

    await page.getByRole('button', { name: 'Clear shortcut' }).click();
    await expect(field).toHaveValue('');
    await expect(field).toHaveAttribute('placeholder', 'Click and press shortcut');
    expect(await savedShortcuts(page)).toEqual([{ string: '' }]);
  });

  test('on Windows a capture switches the global shortcuts off and on again', async ({ page, open }) => {
    await useBridge(page, { platform: 'Win32' });
    await open('/settings');
    await expect.poll(async () => (await bridge.calls(page, 'enable_keys')).length).toBe(1);
    await page.getByRole('textbox', { name: 'Keyboard shortcut input' }).click();
    await expect.poll(async () => (await bridge.calls(page, 'disable_keys')).length).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await bridge.calls(page, 'enable_keys')).length).toBe(2);
  });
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
