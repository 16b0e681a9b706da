// The screens' rules that hold without a page: formats, levels, names and the route guard.
import { describe, expect, it, vi } from 'vitest';
import { exportedFileName, supportBody } from '$lib/about/mail';
import { closeOnEscape } from '$lib/components/dialogEscape';
import { createCooldown } from '$lib/cooldown';
import { formatElapsed } from '$lib/home/elapsed';
import { initials } from '$lib/home/initials';
import { barHeightPercent, barOpacity, normalizeBands, smoothBands, zeroBands } from '$lib/home/spectrum';
import { redirectFor } from '$lib/layout/guard';
import { createDialogQueue, type Dialog } from '$lib/recordings/dialogQueue';
import { createProgressThrottle } from '$lib/recordings/progressThrottle';
import { ageText, displayName, timeLeftText, visibleRows, toRow } from '$lib/recordings/rows';
import { createUploadClock } from '$lib/recordings/uploadClock';
import { combinationText, isRegistrable, keyName } from '$lib/settings/shortcut';

describe('route guard', () => {
  // Signed out during a recording, every redirect ends on the offline screen, which shows it.
  it.each([
    ['/recordings', false, false, '/login'],
    ['', false, false, '/login'],
    ['/about', false, false, null],
    ['/offline', false, false, null],
    ['/', false, true, '/offline'],
    ['/recordings', false, true, '/offline'],
    ['/settings', false, true, '/offline'],
    ['/about', false, true, null],
    ['/offline', false, true, null],
    ['/login', true, false, '/'],
    ['/offline', true, false, '/'],
    ['/offline', true, true, '/'],
    ['/about', true, false, null],
    ['/settings', true, true, null],
  ])('%s signed in %s recording %s goes to %s', (path, signedIn, recording, target) => {
    expect(redirectFor(path, signedIn, recording)).toBe(target);
  });
});

describe('recorder clock', () => {
  it.each([
    [0, '00:00'],
    [-500, '00:00'],
    [59_999, '00:59'],
    [65_000, '01:05'],
    [3_600_000, '01:00:00'],
    [3_725_000, '01:02:05'],
  ])('%d ms reads %s', (ms, text) => expect(formatElapsed(ms)).toBe(text));
});

describe('spectrum', () => {
  it('normalises any payload to 24 levels in [0, 1]', () => {
    expect(normalizeBands([0.5, 1.7, -1, 'x', NaN])).toEqual([0.5, 1, 0, 0, 0, ...new Array(19).fill(0)]);
    expect(normalizeBands({ bands: new Array(30).fill(0.2) })).toEqual(new Array(24).fill(0.2));
    expect(normalizeBands(undefined)).toEqual(zeroBands());
  });

  it('rises fast and falls slowly', () => {
    const up = smoothBands(zeroBands(), normalizeBands([1]));
    expect(up[0]).toBeCloseTo(0.65);
    expect(smoothBands(up, zeroBands())[0]).toBeCloseTo(0.533);
  });

  it.each([
    [0, 12, 0.35],
    [0.2, 30, 0.35],
    [1, 100, 1],
  ])('level %d draws at %d %% with opacity %d', (level, height, opacity) => {
    expect(barHeightPercent(level)).toBe(height);
    expect(barOpacity(level)).toBe(opacity);
  });
});

describe('initials', () => {
  it.each([
    ['Ada Lovelace', 'x@y.z', 'AL'],
    ['  grace  brewster_murray-hopper ', null, 'GH'],
    [null, 'ada.lovelace@example.com', 'AL'],
    ['', 'first_middle-last@example.com', 'FL'],
    ['a', null, 'A'],
    ['Plato', null, 'PL'],
    [null, 'solo@example.com', 'SO'],
    [null, null, '?'],
  ])('%s / %s shows %s', (name, email, text) => expect(initials(name, email)).toBe(text));
});

describe('recording rows', () => {
  it.each([
    ['ada_2025-03-05_14-03-22.wav', 'ada_2025-03-05_14:03:22'],
    ['Call.OPUS', 'Call'],
    ['notes.txt', 'notes.txt'],
    ['a.b.m4a', 'a.b'],
    ['plain', 'plain'],
  ])('%s is shown as %s', (filename, name) => expect(displayName(filename)).toBe(name));

  it('leaves out the recording being made, named by its stem, and searches the display name', () => {
    const rows = ['ada_14-03-22.wav', 'bob_09-00-00.wav', 'ada_14-03-22.opus.bak'].map((filename) =>
      toRow({ filename, timestamp: 0, size: 0 }),
    );
    expect(visibleRows(rows, '', 'ada_14-03-22').map((r) => r.filename)).toEqual(['bob_09-00-00.wav', 'ada_14-03-22.opus.bak']);
    expect(visibleRows(rows, '14:03', null).map((r) => r.filename)).toEqual(['ada_14-03-22.wav']);
  });

  const DAY = 86_400_000;
  it.each([
    [0, 'Today'],
    [DAY - 1, 'Today'],
    [DAY, 'Yesterday'],
    [2 * DAY, '2 days ago'],
    [6 * DAY + 5, '6 days ago'],
  ])('an age of %d ms reads %s', (age, text) => expect(ageText(1_800_000_000_000 - age, 1_800_000_000_000)).toBe(text));

  it('older ages read as a date', () => {
    expect(ageText(Date.UTC(2025, 2, 5, 12), Date.UTC(2025, 5, 1))).toBe('5 Mar 2025');
  });

  it.each([
    [500, 10, 100, 'Calculating...'],
    [5000, 0, 100, 'Calculating...'],
    [1000, 100, 1000, '9s remaining'],
    [1000, 10, 1000, '1m 39s remaining'],
    [1000, 1, 10_000, '2h 46m remaining'],
  ])('after %d ms with %d of %d bytes: %s', (elapsed, sent, total, text) => {
    expect(timeLeftText({ percent: 0, bytesUploaded: sent, totalBytes: total, startTime: 0 }, elapsed)).toBe(text);
  });
});

describe('upload progress', () => {
  // What a row shows, as [ms, file, percent], for figures pushed as [ms, file, percent] and ends as [ms, file].
  async function shown(steps: ([number, string, number] | [number, string])[]) {
    vi.useFakeTimers({ now: 0 });
    const seen: [number, string, number][] = [];
    const throttle = createProgressThrottle<number>(500, (file, percent) => seen.push([Date.now(), file, percent]));
    for (const [at, file, percent] of steps) {
      await vi.advanceTimersByTimeAsync(at - Date.now());
      if (percent === undefined) throttle.end(file);
      else throttle.push(file, percent, percent >= 100);
    }
    await vi.advanceTimersByTimeAsync(5000);
    throttle.dispose();
    return seen;
  }

  it('shows the first figure at once and the latest waiting one when its window ends', async () => {
    expect(await shown([[0, 'a', 44.4], [17, 'a', 66], [40, 'a', 88.8], [600, 'a', 95]])).toEqual([
      [0, 'a', 44.4],
      [500, 'a', 88.8],
      [1000, 'a', 95],
    ]);
  });

  it('shows 100 % at once, with nothing waiting shown after it', async () => {
    expect(await shown([[0, 'a', 10], [100, 'a', 60], [200, 'a', 100]])).toEqual([
      [0, 'a', 10],
      [200, 'a', 100],
    ]);
  });

  it('drops a waiting figure when the upload ends, and keeps each file to its own windows', async () => {
    expect(await shown([[0, 'a', 10], [0, 'b', 5], [100, 'a', 60], [100, 'b', 50], [200, 'a'], [2000, 'a', 0]])).toEqual([
      [0, 'a', 10],
      [0, 'b', 5],
      [500, 'b', 50],
      [2000, 'a', 0],
    ]);
  });
});

describe('recordings dialogs', () => {
  it('shows each dialog in turn, none replaced by one that comes while it is open', () => {
    const shown: (string | null)[] = [];
    const dialogs = createDialogQueue((dialog) => shown.push(dialog?.title ?? null));
    const dialog = (title: string): Dialog => ({ type: 'success', title, message: '' });
    dialogs.open(dialog('Delete Recording?'));
    dialogs.open(dialog('a uploaded'));
    dialogs.open(dialog('b uploaded'));
    dialogs.close();
    dialogs.close();
    // A dialog asked for from a confirm button, before its own dialog closes, still shows.
    dialogs.open(dialog('c uploaded'));
    dialogs.close();
    dialogs.close();
    dialogs.close();
    expect(shown).toEqual(['Delete Recording?', 'a uploaded', 'b uploaded', 'c uploaded', null]);
  });
});

describe('dialog Escape', () => {
  // A key press as the window sees it in the capture phase: the dialog's listener first, then
  // whatever comes after it on the way to the focused field under the dialog.
  function press(key: string, isOpen: boolean, takenBefore = false) {
    const target = new EventTarget();
    const event = Object.assign(new Event('keydown', { cancelable: true }), { key }) as unknown as KeyboardEvent;
    const closed = vi.fn();
    const after = vi.fn();
    if (takenBefore) target.addEventListener('keydown', (e) => e.preventDefault(), true);
    target.addEventListener('keydown', (e) => closeOnEscape(e as KeyboardEvent, isOpen, closed), true);
    target.addEventListener('keydown', after, true);
    target.dispatchEvent(event);
    return { closed: closed.mock.calls.length, after: after.mock.calls.length, prevented: event.defaultPrevented, stopped: event.cancelBubble };
  }

  it('an open dialog closes once and takes the key: nothing after it, nor under it, sees the press', () => {
    expect(press('Escape', true)).toEqual({ closed: 1, after: 0, prevented: true, stopped: true });
  });

  it.each([
    ['another key', 'Enter', true, false],
    ['a closed dialog', 'Escape', false, false],
    ['a key another dialog took before', 'Escape', true, true],
  ])('%s goes on untouched', (_, key, isOpen, takenBefore) => {
    expect(press(key, isOpen, takenBefore)).toEqual({ closed: 0, after: 1, prevented: takenBefore, stopped: false });
  });
});

describe('upload clock', () => {
  it('ticks every second while any upload runs, and not once none does', async () => {
    vi.useFakeTimers({ now: 0 });
    const ticks: number[] = [];
    const clock = createUploadClock(1000, (now) => ticks.push(now));
    clock.started('a');
    await vi.advanceTimersByTimeAsync(1500);
    clock.started('b');
    clock.ended('a');
    await vi.advanceTimersByTimeAsync(1000);
    clock.ended('b');
    await vi.advanceTimersByTimeAsync(3000);
    clock.started('c');
    await vi.advanceTimersByTimeAsync(1000);
    clock.dispose();
    expect(ticks).toEqual([1000, 2000, 6500]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('shortcut names', () => {
  it.each([
    ['r', 'R'],
    ['!', '!'],
    [' ', 'Space'],
    ['Spacebar', 'Space'],
    ['Del', 'Delete'],
    ['Return', 'Enter'],
    ['OS', 'Meta'],
    ['Scroll', 'ScrollLock'],
    ['F9', 'F9'],
    ['', ''],
  ])('key %j is named %j', (key, name) => expect(keyName(key)).toBe(name));

  const keys = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
  it('orders modifiers and leaves a held modifier out as the key', () => {
    expect(combinationText({ ...keys, key: 'R', ctrlKey: true, shiftKey: true })).toBe('Ctrl+Shift+R');
    expect(combinationText({ ...keys, key: 'Shift', ctrlKey: true, shiftKey: true })).toBe('Ctrl+Shift');
    expect(combinationText({ ...keys, key: 'k', metaKey: true, altKey: true })).toBe('Alt+Meta+K');
  });

  it.each([
    ['Ctrl+Shift+R', true],
    ['Alt+7', true],
    ['Ctrl+F9', false],
    ['Meta+J', false],
    ['Shift+!', false],
    ['R', false],
  ])('%s can be registered: %s', (text, ok) => expect(isRegistrable(text)).toBe(ok));
});

describe('support mail', () => {
  it('names the export only when there is one', () => {
    const details = { sessionId: 's', hostname: 'h', username: 'u', version: '1', exportedFile: null };
    expect(supportBody(details)).not.toContain('Log file saved');
    expect(supportBody({ ...details, exportedFile: 'x.zip' })).toContain(
      'Log file saved to Desktop: x.zip\nPlease attach this file to your email before sending.\n\nSession ID: s\n',
    );
  });

  it.each([
    ['C:\\Users\\ada\\Desktop\\logs.zip', 'logs.zip'],
    ['/home/ada/Desktop/logs.zip', 'logs.zip'],
    ['logs.zip', 'logs.zip'],
  ])('%s is shown as %s', (path, name) => expect(exportedFileName(path)).toBe(name));
});

describe('cooldown', () => {
  it('covers the whole action plus the cooldown, and tells only real changes', async () => {
    vi.useFakeTimers();
    const changes: boolean[] = [];
    const cooldown = createCooldown(2000, (cooling) => changes.push(cooling));
    let finish: () => void = () => {};
    const first = cooldown.trigger(() => new Promise<void>((resolve) => (finish = resolve)));
    expect(await cooldown.trigger(() => {})).toBe(false);
    finish();
    expect(await first).toBe(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(cooldown.isCoolingDown()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(cooldown.isCoolingDown()).toBe(false);
    expect(changes).toEqual([true, false]);
    cooldown.dispose();
    expect(changes).toEqual([true, false]);
  });
});
