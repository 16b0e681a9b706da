import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import { freshPage, settle } from './fake-bridge';

describe('"recording-normalized" on the library screen', () => {
  const failure = { filename: 'call.wav', success: false, error: 'Failed to write mono intermediate WAV: No space left on device' };
  it.each([
    // A failure is logged; its notice comes from the native side, so the page adds none.
    ['a failure', failure, ['call.wav'], [['Recording post-processing failed', 'error', { filename: 'call.wav', error: failure.error }]]],
    ['a success', { filename: 'call.opus', success: true }, ['call.opus'], []],
    ['no file name', { success: false, error: 'disk full' }, [], []],
    ['no payload', null, [], []],
  ])('%s', async (_case, payload, ended, logs) => {
    const bridge = await freshPage();
    const { onRecordingNormalized } = await import('$lib/recordings/postProcessing');
    const { toastStore } = await import('$lib/stores/toast');
    const done = vi.fn();
    onRecordingNormalized(payload, done);
    await settle();
    expect(done.mock.calls.map(([filename]) => filename)).toEqual(ended);
    expect(bridge.logs()).toEqual(logs);
    expect(get(toastStore)).toEqual([]);
  });
});
