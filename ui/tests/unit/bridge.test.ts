import { describe, expect, it } from 'vitest';
import { freshPage } from './fake-bridge';
import { errorText, invoke, listen } from '$lib/bridge';

describe('bridge', () => {
  it('passes arguments and answers through, and rejects with the error value unchanged', async () => {
    const bridge = await freshPage();
    const refusal = { code: 'DeviceNotFound', message: 'gone' };
    bridge.on('echo', (args) => args);
    bridge.on('fails', () => {
      throw refusal;
    });
    expect(await invoke('echo', { deviceId: 'mic' })).toEqual({ deviceId: 'mic' });
    await expect(invoke('fails')).rejects.toBe(refusal);
  });

  it('listen resolves with the function that ends the listening', async () => {
    const bridge = await freshPage();
    const heard: unknown[] = [];
    const unlisten = await listen('recording-status', (event) => heard.push(event.payload));
    bridge.emit('recording-status', 1);
    unlisten();
    bridge.emit('recording-status', 2);
    expect(heard).toEqual([1]);
  });

  it('without the shell, commands reject instead of throwing', async () => {
    globalThis.__ORVEL__ = undefined;
    await expect(invoke('get_session')).rejects.toBe('The native bridge is not available in this window');
  });

  it.each([
    [{ code: 'x', message: 'from the object' }, 'from the object'],
    ['plain text', 'plain text'],
    [new Error('an error'), 'an error'],
    [{ code: 'x' }, '[object Object]'],
    [null, 'null'],
  ])('errorText(%j)', (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
