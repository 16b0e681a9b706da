import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { freshPage, settle, type FakeBridge } from './fake-bridge';
import type { RecordingSession } from '$lib/stores/recording';

let bridge: FakeBridge;

async function load() {
  bridge = await freshPage();
  const stores = await import('$lib/stores/recording');
  const { toastStore } = await import('$lib/stores/toast');
  const sessions: RecordingSession[] = [];
  stores.recording.subscribeSession((session) => sessions.push(session));
  await settle();
  const last = () => sessions[sessions.length - 1];
  const notices = () => get(toastStore).map(({ message, level, showSupportContact }) => ({ message, level, showSupportContact }));
  return { ...stores, sessions, last, notices };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_800_000_000_000 });
});

describe('normalizeRecordingStatus', async () => {
  await freshPage();
  const { normalizeRecordingStatus, isActiveRecordingState } = await import('$lib/stores/recording');
  it.each([
    [{ status: 'Recording', elapsedMs: 1500.7, filename: 'a.wav' }, { status: 'recording', elapsedMs: 1500, filename: 'a.wav' }],
    [{ status: 'PAUSED', elapsedMs: -5 }, { status: 'paused', elapsedMs: 0, filename: null }],
    [{ status: 'stopped', elapsedMs: NaN, filename: 7 }, { status: 'stopped', elapsedMs: 0, filename: null }],
    [{ status: 'pending', elapsedMs: '12' }, { status: 'pending', elapsedMs: 0, filename: null }],
    [{ status: 'idle' }, null],
    [{ elapsedMs: 1 }, null],
    ['recording', null],
    [null, null],
  ])('%j', (payload, expected) => {
    expect(normalizeRecordingStatus(payload)).toEqual(expected);
  });
  it('active states', () => {
    expect(['recording', 'paused', 'pending', 'stopped'].map(isActiveRecordingState)).toEqual([true, true, false, false]);
  });
});

describe('recording store', () => {
  it('a double start makes one call; the clock ticks only while recording', async () => {
    const { recording, last, sessions, notices } = await load();
    let answer: (value: unknown) => void = () => {};
    bridge.on('start_recording', () => new Promise((resolve) => (answer = resolve)));
    const first = recording.startRecording();
    const second = recording.startRecording();
    expect(last().status).toBe('pending');
    answer(null);
    await Promise.all([first, second]);
    expect(bridge.commands('start_recording')).toHaveLength(1);
    expect(notices()[0].message).toMatch(/^You're not signed in\./);
    expect(last()).toEqual({ status: 'recording', elapsedMs: 0, filename: null });

    await vi.advanceTimersByTimeAsync(3000);
    expect(sessions.slice(-3).map((s) => s.elapsedMs)).toEqual([1000, 2000, 3000]);

    bridge.on('pause_recording', () => null);
    await recording.pauseRecording();
    expect(last()).toEqual({ status: 'paused', elapsedMs: 3000, filename: null });
    const published = sessions.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(sessions).toHaveLength(published);

    await recording.resumeRecording();
    await vi.advanceTimersByTimeAsync(1000);
    expect(last()).toEqual({ status: 'recording', elapsedMs: 4000, filename: null });
  });

  it('a start that answers late counts the clock from the click', async () => {
    const { recording, last } = await load();
    let answer: (value: unknown) => void = () => {};
    bridge.on('start_recording', () => new Promise((resolve) => (answer = resolve)));
    const started = recording.startRecording();
    await vi.advanceTimersByTimeAsync(2500);
    expect(last()).toEqual({ status: 'pending', elapsedMs: 0, filename: null });
    answer(null);
    await started;
    expect(last()).toEqual({ status: 'recording', elapsedMs: 2500, filename: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(last().elapsedMs).toBe(3500);
  });

  it('no command goes out while another is in flight, though the status event ended "pending" first; the store tells that long', async () => {
    const { recording, last } = await load();
    let running = false;
    recording.subscribeCommandRunning((value) => (running = value));
    const answers: Record<string, (value: unknown) => void> = {};
    for (const command of ['start_recording', 'stop_recording']) {
      bridge.on(command, () => new Promise((resolve) => (answers[command] = resolve)));
    }
    const sent = () => bridge.calls.map((call) => call.command).filter((command) => /^(start|stop|pause|resume)_/.test(command));

    const started = recording.toggleRecording();
    // The native side reports the running recording before it answers the start.
    bridge.emit('recording-status', { status: 'recording', elapsedMs: 0, filename: 'a.wav' });
    expect(last().status).toBe('recording');
    expect(running).toBe(true);
    const dropped = [recording.toggleRecording(), recording.stopRecording(), recording.togglePauseRecording()];
    await settle();
    expect(sent()).toEqual(['start_recording']);
    answers.start_recording(null);
    await Promise.all([started, ...dropped]);
    expect(running).toBe(false);

    const stopped = recording.toggleRecording();
    bridge.emit('recording-status', { status: 'stopped', elapsedMs: 0 });
    dropped.push(recording.toggleRecording(), recording.startRecording());
    await settle();
    expect(sent()).toEqual(['start_recording', 'stop_recording']);
    answers.stop_recording(null);
    await Promise.all([stopped, ...dropped]);
    expect(last().status).toBe('stopped');
  });

  it('a failed pause returns to recording with the earlier time, and the clock runs on', async () => {
    const { recording, last, notices } = await load();
    bridge.emit('recording-status', { status: 'recording', elapsedMs: 10_000, filename: 'x.wav' });
    await vi.advanceTimersByTimeAsync(2000);
    bridge.on('pause_recording', () => {
      throw 'Recorder is not running';
    });
    await recording.pauseRecording();
    expect(last()).toEqual({ status: 'recording', elapsedMs: 12_000, filename: 'x.wav' });
    expect(notices()[0]).toEqual({ message: 'Error pausing recording: Recorder is not running', level: 'error', showSupportContact: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(last().elapsedMs).toBe(13_000);
  });

  it('a start without selected devices shows the message without the support line and stops', async () => {
    const { recording, last, notices } = await load();
    bridge.on('start_recording', () => {
      throw { code: 'NoDevicesSelected', message: 'No audio devices selected' };
    });
    await recording.startRecording();
    expect(last()).toEqual({ status: 'stopped', elapsedMs: 0, filename: null });
    expect(notices()[0]).toEqual({ message: 'No audio devices selected', level: 'error', showSupportContact: false });
  });

  it('a failed stop re-reads the native status, else returns to the state before', async () => {
    const { recording, last } = await load();
    bridge.emit('recording-status', { status: 'paused', elapsedMs: 5000 });
    bridge.on('stop_recording', () => {
      throw { code: 'Io', message: 'disk full' };
    });
    bridge.on('status_recording', () => ({ status: 'stopped', elapsedMs: 0, filename: null }));
    await recording.stopRecording();
    expect(last().status).toBe('stopped');

    bridge.emit('recording-status', { status: 'paused', elapsedMs: 5000 });
    bridge.on('status_recording', () => ({ status: 'bogus' }));
    await recording.stopRecording();
    expect(last()).toEqual({ status: 'paused', elapsedMs: 5000, filename: null });
    expect(bridge.logs()).toContainEqual([
      'Failed to reconcile recording session after stop failure: invalid payload',
      'error',
      { payload: { status: 'bogus' } },
    ]);
  });

  it('an invalid status event changes nothing and shows a notice', async () => {
    const { last, notices } = await load();
    bridge.emit('recording-status', { status: 'exploded' });
    expect(last().status).toBe('stopped');
    expect(notices()[0].message).toBe('Failed to handle recording-status event: invalid payload');
  });

  it('a device change during a recording re-reads the devices without reconciling; a toggle reconciles', async () => {
    const { recording, audioDevices, notices } = await load();
    const mic = { name: 'Mic', id: 'mic', type: 'input', is_default: true, is_selected: true };
    bridge.on('get_audio_devices', () => [mic]);
    bridge.emit('recording-status', { status: 'recording', elapsedMs: 0 });
    bridge.emit('audio:device-changed', null);
    await settle();
    expect(get(audioDevices)).toEqual([mic]);
    expect(bridge.commands('reconcile_active_recording_devices')).toHaveLength(0);

    await recording.toggleDevice('mic');
    expect(bridge.commands('toggle_selected_device')[0].args).toEqual({ deviceId: 'mic' });
    expect(bridge.commands('reconcile_active_recording_devices')).toHaveLength(1);

    bridge.on('set_selected_device', () => {
      throw { code: 'DeviceNotFound', message: 'gone' };
    });
    await recording.setOutputAudioDeviceId('speakers');
    expect(notices()[0].message).toBe('Failed to set output devices: gone');
  });
});

describe('record shortcut', () => {
  // Press times from the first press, in ms; each command answers ANSWER_MS after it is sent.
  const ANSWER_MS = 100;
  it.each([
    ['2 presses before the start answers', 'stopped', [0, 80], ['start_recording']],
    ['2 presses, the second after the start answered', 'stopped', [0, 250], ['start_recording']],
    ['3 presses around the start answer', 'stopped', [0, 80, 160], ['start_recording']],
    ['3 presses after the start answered', 'stopped', [0, 150, 300], ['start_recording']],
    ['2 presses around the stop answer', 'recording', [0, 150], ['stop_recording']],
    ['a press at the end of the interval', 'stopped', [0, ANSWER_MS + 499], ['start_recording']],
    ['a press after the interval', 'stopped', [0, ANSWER_MS + 600], ['start_recording', 'stop_recording']],
  ])('%s (%s)', async (_name, before, presses, sent) => {
    vi.stubEnv('ZENTRI_MODE', 'dev');
    const { recording } = await load();
    const { recordShortcut } = await import('$lib/layout/recordShortcut');
    if (before === 'recording') bridge.emit('recording-status', { status: 'recording', elapsedMs: 0, filename: 'a.opus' });
    for (const command of ['start_recording', 'stop_recording']) {
      bridge.on(command, () => new Promise((resolve) => setTimeout(resolve, ANSWER_MS)));
    }
    const shortcut = recordShortcut(() => recording.toggleRecording());
    let now = 0;
    for (const at of presses) {
      await vi.advanceTimersByTimeAsync(at - now);
      now = at;
      void shortcut.press();
    }
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.calls.map((call) => call.command).filter((command) => /^(start|stop)_recording$/.test(command))).toEqual(sent);
    const dropped = vi.mocked(console.debug).mock.calls.filter(([line]) => String(line).includes('Record shortcut press dropped'));
    expect(dropped).toHaveLength(presses.length - sent.length);
  });
});

describe('settings store', () => {
  it('two subscribers read once; changing allowMultipleDevices re-reads the devices', async () => {
    bridge = await freshPage();
    const { settingsStore } = await import('$lib/stores/settings');
    const list = [{ key: 'allowMultipleDevices', value: { boolean: true } }];
    bridge.on('read_settings', () => []);
    bridge.on('update_setting', () => list);
    const seen: unknown[] = [];
    settingsStore.subscribe((value) => seen.push(value));
    settingsStore.subscribe(() => {});
    await settle();
    expect(bridge.commands('read_settings')).toHaveLength(1);
    expect(await settingsStore.update('allowMultipleDevices', { boolean: true })).toEqual(list);
    expect(bridge.commands('get_audio_devices')).toHaveLength(1);
    expect(seen).toEqual([null, [], list]);

    bridge.on('update_setting', () => {
      throw 'unknown key';
    });
    expect(await settingsStore.update('nope', { boolean: true })).toBeNull();
  });
});
