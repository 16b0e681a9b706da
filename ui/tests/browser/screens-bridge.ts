// A stand-in for the shell's injected bridge for the screens' tests, set up per test: commands
// answer from a table (a value, {reject} for a failure, or {delayMs, value} for an answer that
// takes that long on the page's clock), a held command waits until the test releases it, calls are
// recorded, events go out through `__emit`, and every media element the page plays is kept in
// `__players`.
import type { Page } from '@playwright/test';

export interface BridgeSetup {
  signedIn?: boolean;
  // The session restore waits for `__finishSessionRestore()`.
  holdSession?: boolean;
  platform?: string;
  answers?: Record<string, unknown>;
  user?: unknown;
}

export const USER = { id: 'auth0|u1', email: 'ada.lovelace@example.com', name: 'Ada Lovelace' };

export const DEVICES = [
  { id: 'mic-1', name: 'Test Microphone', type: 'input', is_default: true, is_selected: true },
  { id: 'mic-2', name: 'Headset Microphone', type: 'input', is_default: false, is_selected: false },
  { id: 'speakers', name: 'Speakers', type: 'output', is_default: true, is_selected: true },
];

export const SETTINGS = [
  { key: 'allowMultipleDevices', label: 'Allow multiple devices', description: 'Record from several inputs or outputs at once', settingType: 'boolean', value: { boolean: false }, message: null },
  { key: 'systemRecordKey', label: 'Record shortcut', description: 'Starts or stops a recording from anywhere', settingType: 'key', value: { string: 'Ctrl+Shift+R' }, message: null },
];

function install(setup: BridgeSetup & { user: unknown; devices: unknown; settings: unknown }): void {
  const w = window as unknown as Record<string, unknown>;
  const listeners = new Map<string, Set<(event: unknown) => void>>();
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const held = new Map<string, { resolve(v: unknown): void; reject(e: unknown): void }[]>();
  const holding = new Set<string>();
  let finishRestore: () => void = () => {};
  const restored = new Promise<void>((resolve) => (finishRestore = resolve));
  const session = () => ({
    user: setup.user,
    expiresAt: Math.floor(Date.now() / 1000) + 3600,
    issuedAt: Math.floor(Date.now() / 1000),
  });
  const answers: Record<string, unknown> = {
    status_recording: { status: 'stopped', elapsedMs: 0, filename: null },
    get_audio_devices: setup.devices,
    read_settings: setup.settings,
    update_setting: setup.settings,
    get_recordings: [],
    check_for_update: null,
    'shell|app_version': '0.5.3',
    get_diagnostics_info: { sessionId: 'sess-1234', hostname: 'desk-01', username: 'ada' },
    ...setup.answers,
  };

  if (setup.platform) Object.defineProperty(Navigator.prototype, 'platform', { get: () => setup.platform });
  Object.defineProperty(navigator, 'clipboard', {
    value: { writeText: async (text: string) => void calls.push({ command: 'clipboard', args: { text } }) },
  });
  const play = HTMLMediaElement.prototype.play;
  w.__players = [];
  HTMLMediaElement.prototype.play = function () {
    const players = w.__players as HTMLMediaElement[];
    if (!players.includes(this)) players.push(this);
    return play.call(this);
  };

  w.__calls = calls;
  w.__finishSessionRestore = () => finishRestore();
  w.__setAnswer = (command: string, value: unknown) => (answers[command] = value);
  w.__hold = (command: string) => holding.add(command);
  w.__release = (command: string, value: unknown, fail = false) => {
    holding.delete(command);
    for (const waiter of held.get(command) ?? []) (fail ? waiter.reject(value) : waiter.resolve(value));
    held.delete(command);
  };
  // The answer of a loaded machine, which comes after the click's user activation has gone. Every
  // step a test takes in the page runs as a user gesture (Playwright's evaluate) and so grants a
  // fresh activation: opening a window uses it up first.
  w.__releaseLate = (command: string, value: unknown) => {
    window.open('about:blank')?.close();
    if (navigator.userActivation.isActive) throw new Error('the user activation is still there');
    (w.__release as (c: string, v: unknown) => void)(command, value);
  };
  w.__emit = (event: string, payload: unknown) => {
    for (const handler of listeners.get(event) ?? []) handler({ event, payload });
  };

  const answer = async (command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    if (command === 'get_session') {
      if (setup.holdSession) await restored;
      return setup.signedIn ? session() : null;
    }
    if (holding.has(command)) {
      return new Promise((resolve, reject) => {
        if (!held.has(command)) held.set(command, []);
        held.get(command)!.push({ resolve, reject });
      });
    }
    const value = answers[command];
    if (value !== null && typeof value === 'object' && 'reject' in value) throw (value as { reject: unknown }).reject;
    if (value !== null && typeof value === 'object' && 'delayMs' in value) {
      const delayed = value as { delayMs: number; value: unknown };
      await new Promise((resolve) => setTimeout(resolve, delayed.delayMs));
      return delayed.value ?? null;
    }
    return value ?? null;
  };
  w.__ORVEL__ = Object.freeze({
    invoke: answer,
    listen: async (event: string, handler: (event: unknown) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
    openUrl: (url: string) => answer('openUrl', { url }),
    getVersion: () => answer('shell|app_version', {}),
    dispatch: (event: string, payload: unknown) => (w.__emit as (e: string, p: unknown) => void)(event, payload),
  });
}

export async function useBridge(page: Page, setup: BridgeSetup = {}): Promise<void> {
  await page.addInitScript(install, { user: USER, devices: DEVICES, settings: SETTINGS, signedIn: true, ...setup });
}

type Window = {
  __calls: { command: string; args: Record<string, unknown> }[];
  __emit(event: string, payload: unknown): void;
  __hold(command: string): void;
  __release(command: string, value: unknown, fail?: boolean): void;
  __releaseLate(command: string, value: unknown): void;
  __setAnswer(command: string, value: unknown): void;
  __finishSessionRestore(): void;
  __players: HTMLMediaElement[];
};

export const bridge = {
  calls: (page: Page, command?: string) =>
    page.evaluate(
      (name) => (window as unknown as Window).__calls.filter((c) => name === undefined || c.command === name),
      command,
    ),
  emit: (page: Page, event: string, payload: unknown) =>
    page.evaluate(([e, p]) => (window as unknown as Window).__emit(e as string, p), [event, payload] as const),
  hold: (page: Page, command: string) => page.evaluate((c) => (window as unknown as Window).__hold(c), command),
  release: (page: Page, command: string, value: unknown, fail = false) =>
    page.evaluate(([c, v, f]) => (window as unknown as Window).__release(c as string, v, f as boolean), [command, value, fail] as const),
  releaseLate: (page: Page, command: string, value: unknown) =>
    page.evaluate(([c, v]) => (window as unknown as Window).__releaseLate(c as string, v), [command, value] as const),
  setAnswer: (page: Page, command: string, value: unknown) =>
    page.evaluate(([c, v]) => (window as unknown as Window).__setAnswer(c as string, v), [command, value] as const),
  finishSessionRestore: (page: Page) => page.evaluate(() => (window as unknown as Window).__finishSessionRestore()),
};
