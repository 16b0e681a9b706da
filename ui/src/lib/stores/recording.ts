// The recording and device stores between the screens and the native recording commands. A
// command in flight shows as "pending", which stands the clock still, and no other recording
// command starts until it answers.
import { derived, get, writable, type Readable } from 'svelte/store';
import { afterNextPaint } from '$lib/afterPaint';
import { errorText, invoke, listen } from '$lib/bridge';
import { oneAtATime } from '$lib/cooldown';
import { sendLog } from '$lib/logger';
import { authStore } from '$lib/stores/auth.svelte';
import { toastStore } from '$lib/stores/toast';

export type RecordingStatus = 'stopped' | 'recording' | 'paused' | 'pending';

export interface RecordingSession {
  status: RecordingStatus;
  elapsedMs: number;
  filename: string | null;
}

export interface AudioDevice {
  name: string;
  id: string;
  type: 'input' | 'output';
  is_default: boolean;
  is_selected: boolean;
}

const STATUSES: readonly RecordingStatus[] = ['recording', 'paused', 'stopped', 'pending'];
const TICK_MS = 1000;

export function isActiveRecordingState(status: string): boolean {
  return status === 'recording' || status === 'paused';
}

// A native status payload as a session, or null when it is not one.
export function normalizeRecordingStatus(payload: unknown): RecordingSession | null {
  if (payload === null || typeof payload !== 'object') return null;
  const { status, elapsedMs, filename } = payload as Record<string, unknown>;
  if (typeof status !== 'string') return null;
  const lower = status.toLowerCase() as RecordingStatus;
  if (!STATUSES.includes(lower)) return null;
  return {
    status: lower,
    elapsedMs: typeof elapsedMs === 'number' && !Number.isNaN(elapsedMs) ? Math.max(0, Math.floor(elapsedMs)) : 0,
    filename: typeof filename === 'string' ? filename : null,
  };
}

const statusStore = writable<RecordingStatus>('stopped');
const sessionStore = writable<RecordingSession>({ status: 'stopped', elapsedMs: 0, filename: null });
export const audioDevices = writable<AudioDevice[]>([]);
export const isRetrievingDevices = writable(false);
export const recordingStatus: Readable<RecordingStatus> = derived(statusStore, (status) => status);

let initialised = false;
let ticker: ReturnType<typeof setInterval> | null = null;
let baseElapsed = 0;
let runningSince: number | null = null;

const current = () => get(sessionStore);
const elapsed = () => baseElapsed + (runningSince === null ? 0 : Date.now() - runningSince);

function notifyError(message: string, error: unknown): void {
  toastStore.add(`${message}: ${errorText(error)}`, 'error');
}

function publish(session: RecordingSession): void {
  statusStore.set(session.status);
  sessionStore.set(session);
}

function stopTicker(): void {
  if (ticker !== null) clearInterval(ticker);
  ticker = null;
}

function applySession(session: { status: RecordingStatus; elapsedMs: number; filename?: string | null }): void {
  stopTicker();
  baseElapsed = session.elapsedMs;
  runningSince = null;
  if (session.status === 'recording') {
    runningSince = Date.now();
    ticker = setInterval(() => {
      publish({ status: 'recording', elapsedMs: elapsed(), filename: current().filename ?? null });
    }, TICK_MS);
  }
  publish({ status: session.status, elapsedMs: session.elapsedMs, filename: session.filename ?? null });
}

function markPending(): void {
  const now = elapsed();
  stopTicker();
  baseElapsed = now;
  runningSince = null;
  publish({ status: 'pending', elapsedMs: now, filename: current().filename });
}

async function initialise(): Promise<void> {
  try {
    const session = normalizeRecordingStatus(await invoke('status_recording'));
    if (session) applySession(session);
  } catch (error) {
    notifyError('Error getting initial recording status', error);
    void sendLog('Error getting initial recording status', 'error', { error });
  }
  await retrieveDevices({ reconcileActiveRecording: true });
}

function startInitialisation(): void {
  if (initialised) return;
  initialised = true;
  void initialise();
}

async function startRecording(): Promise<void> {
  if (get(statusStore) !== 'stopped') return;
  // The recording covers from the click, however long the start takes to answer: so does the clock.
  const clickedAt = Date.now();
  markPending();
  void sendLog('Attempting Starting Recording', 'info');
  if (!authStore.state.user?.email) {
    // After the recorder panel and then the spectrum (DevicePicker): the notice panel grows the
    // page, which repaints the whole window.
    afterNextPaint(
      () =>
        toastStore.add(
          "You're not signed in. This recording will be saved as 'Offline' and cannot be uploaded until you sign in.",
          'info',
        ),
      2,
    );
  }
  try {
    await invoke('start_recording');
    void sendLog('start_recording invoke resolved successfully', 'debug');
    // The "recording-status" event may have come first: the name it gave is the one the library
    // hides while the recording runs.
    applySession({ status: 'recording', elapsedMs: Date.now() - clickedAt, filename: current().filename });
  } catch (error) {
    const message = errorText(error);
    if (error !== null && typeof error === 'object' && message === 'No audio devices selected') {
      toastStore.add({ message, showSupportContact: false }, 'error');
    } else {
      notifyError('Error starting recording', error);
    }
    void sendLog('Error starting recording', 'error', { error });
    applySession({ status: 'stopped', elapsedMs: 0, filename: null });
  }
}

async function stopRecording(): Promise<void> {
  const before = current().status;
  const beforeElapsed = elapsed();
  if (!isActiveRecordingState(before)) return;
  markPending();
  void sendLog('Attempting Stop Recording', 'info');
  try {
    await invoke('stop_recording');
  } catch (error) {
    notifyError('Error stopping recording', error);
    void sendLog('Error stopping recording', 'error', { error });
    const line = 'Failed to reconcile recording session after stop failure';
    try {
      const payload = await invoke('status_recording');
      const session = normalizeRecordingStatus(payload);
      if (session) {
        applySession(session);
        return;
      }
      void sendLog(`${line}: invalid payload`, 'error', { payload });
    } catch (statusError) {
      void sendLog(line, 'error', { error: statusError });
    }
    applySession({ status: before, elapsedMs: beforeElapsed, filename: current().filename });
  }
}

async function pauseRecording(): Promise<void> {
  if (get(statusStore) !== 'recording') return;
  const fallback = { status: 'recording' as const, elapsedMs: elapsed(), filename: current().filename };
  markPending();
  void sendLog('Attempting Pause Recording', 'info');
  try {
    await invoke('pause_recording');
    applySession({ status: 'paused', elapsedMs: current().elapsedMs, filename: current().filename });
  } catch (error) {
    notifyError('Error pausing recording', error);
    void sendLog('Error pausing recording', 'error', { error });
    applySession(fallback);
  }
}

async function resumeRecording(): Promise<void> {
  if (get(statusStore) !== 'paused') return;
  const fallback = current();
  markPending();
  void sendLog('Attempting Resume Recording', 'info');
  try {
    await invoke('resume_recording');
    applySession({ status: 'recording', elapsedMs: fallback.elapsedMs, filename: current().filename });
  } catch (error) {
    notifyError('Error resuming recording', error);
    void sendLog('Error resuming recording', 'error', { error });
    applySession(fallback);
  }
}

async function togglePause(): Promise<void> {
  const status = get(statusStore);
  if (status === 'recording') await pauseRecording();
  else if (status === 'paused') await resumeRecording();
}

async function toggle(): Promise<void> {
  const status = get(statusStore);
  if (status === 'stopped') await startRecording();
  else if (isActiveRecordingState(status)) await stopRecording();
}

// One recording command at a time, whichever it is: a burst of clicks or shortcut presses ends in
// the state the first one asked for. "pending" alone would not do: the native status event comes
// before the answer and ends it while the command is still in flight; the controls read
// `commandRunning` to show, for exactly that long, that a press would be dropped.
const commandRunning = writable(false);
const oneCommand = oneAtATime((running) => commandRunning.set(running));

async function reconcileRecordingDevices(): Promise<void> {
  if (get(statusStore) === 'stopped') return;
  try {
    await invoke('reconcile_active_recording_devices');
  } catch (error) {
    notifyError('Error switching recording devices', error);
    void sendLog('Error invoking reconcile_active_recording_devices', 'error', { error });
  }
}

async function fetchDevices(reconcile: boolean): Promise<void> {
  const devices = await invoke<AudioDevice[] | null>('get_audio_devices');
  audioDevices.set(devices ?? []);
  if (reconcile) await reconcileRecordingDevices();
}

async function retrieveDevices({ reconcileActiveRecording = true } = {}): Promise<void> {
  isRetrievingDevices.set(true);
  try {
    await fetchDevices(reconcileActiveRecording);
  } catch (error) {
    notifyError('Error getting devices', error);
    void sendLog('Error invoking get_audio_devices', 'error', { error });
  } finally {
    isRetrievingDevices.set(false);
  }
}

async function refreshDevices(): Promise<void> {
  isRetrievingDevices.set(true);
  try {
    await invoke('refresh_audio_devices');
    await fetchDevices(true);
  } catch (error) {
    notifyError('Error refreshing devices', error);
    void sendLog('Error invoking refresh_audio_devices', 'error', { error });
  } finally {
    isRetrievingDevices.set(false);
  }
}

async function chooseDevice(command: string, args: Record<string, unknown>, failure: string): Promise<void> {
  try {
    await invoke(command, args);
    await retrieveDevices({ reconcileActiveRecording: true });
  } catch (error) {
    void sendLog(failure, 'error', { error });
    notifyError(failure, error);
  }
}

export const recording = {
  subscribeSession(callback: (session: RecordingSession) => void): () => void {
    const unsubscribe = sessionStore.subscribe(callback);
    startInitialisation();
    return unsubscribe;
  },
  subscribeCommandRunning(callback: (running: boolean) => void): () => void {
    return commandRunning.subscribe(callback);
  },
  subscribeDevices(callback: (devices: AudioDevice[]) => void): () => void {
    const unsubscribe = audioDevices.subscribe(callback);
    startInitialisation();
    return unsubscribe;
  },
  startRecording: () => oneCommand(startRecording),
  stopRecording: () => oneCommand(stopRecording),
  pauseRecording: () => oneCommand(pauseRecording),
  resumeRecording: () => oneCommand(resumeRecording),
  togglePauseRecording: () => oneCommand(togglePause),
  toggleRecording: () => oneCommand(toggle),
  retrieveDevices,
  refreshDevices,
  setInputAudioDeviceId: (deviceId: string) =>
    chooseDevice('set_selected_device', { deviceId, deviceType: 'input' }, 'Failed to set input devices'),
  setOutputAudioDeviceId: (deviceId: string) =>
    chooseDevice('set_selected_device', { deviceId, deviceType: 'output' }, 'Failed to set output devices'),
  toggleDevice: (deviceId: string) => chooseDevice('toggle_selected_device', { deviceId }, 'Failed to toggle device'),
  hasActiveRecording: () => get(statusStore) !== 'stopped',
  getActiveRecordingFilename: () => current().filename ?? null,
};

authStore.setRecordingCheck(() => recording.hasActiveRecording());

listen('recording-status', ({ payload }) => {
  const session = normalizeRecordingStatus(payload);
  if (!session) {
    toastStore.add('Failed to handle recording-status event: invalid payload', 'error');
    void sendLog('Failed to handle recording-status event', 'error', {
      error: new Error('Unexpected recording status payload'),
      payload,
    });
    return;
  }
  void sendLog(`Confirmed ${session.status} recording state`, 'info', { elapsedMs: session.elapsedMs });
  applySession(session);
}).catch((error) => {
  notifyError('Failed to register recording listener', error);
  void sendLog('Failed to register recording-status listener', 'error', { error });
});

listen('audio:device-changed', () => {
  void retrieveDevices({ reconcileActiveRecording: false });
}).catch((error) => {
  notifyError('Failed to register audio device listener', error);
  void sendLog('Failed to register listener for audio:device-changed', 'error', { error });
});
