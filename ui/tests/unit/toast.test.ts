import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import { freshPage } from './fake-bridge';

async function load() {
  const bridge = await freshPage();
  const { toastStore } = await import('$lib/stores/toast');
  return { bridge, toastStore };
}

describe('notices', () => {
  it('fills defaults by input kind and level, newest first', async () => {
    const { toastStore } = await load();
    toastStore.add('plain info', 'info');
    toastStore.add('plain error', 'error');
    toastStore.add({ message: 'object error', showSupportContact: false, details: 'trace' }, 'error');
    toastStore.add({ message: 'object warning', title: 'Careful' }, 'warning');
    expect(get(toastStore).map(({ message, title, level, details, showSupportContact }) => ({
      message, title, level, details, showSupportContact,
    }))).toEqual([
      { message: 'object warning', title: 'Careful', level: 'warning', details: null, showSupportContact: false },
      { message: 'object error', title: undefined, level: 'error', details: 'trace', showSupportContact: false },
      { message: 'plain error', title: undefined, level: 'error', details: null, showSupportContact: true },
      { message: 'plain info', title: undefined, level: 'info', details: null, showSupportContact: false },
    ]);
  });

  it('ids share the millisecond part and differ in the random part; remove and clear', async () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    const { toastStore } = await load();
    const first = toastStore.add('a', 'info');
    const second = toastStore.add('b', 'info');
    expect(first).toMatch(/^1700000000000-[0-9a-z]{1,7}$/);
    expect(second.split('-')[0]).toBe(first.split('-')[0]);
    expect(second).not.toBe(first);
    toastStore.remove(first);
    expect(get(toastStore).map((t) => t.id)).toEqual([second]);
    toastStore.clear();
    expect(get(toastStore)).toEqual([]);
  });

  it('turns native "send-error" payloads into notices', async () => {
    const { bridge, toastStore } = await load();
    bridge.emit('send-error', { message: 'no level' });
    bridge.emit('send-error', { message: 'a warning', level: 'warning' });
    bridge.emit('send-error', { message: '', level: 'error' });
    bridge.emit('send-error', null);
    expect(get(toastStore).map(({ message, level, showSupportContact, details }) => ({
      message, level, showSupportContact, details,
    }))).toEqual([
      { message: 'a warning', level: 'warning', showSupportContact: false, details: null },
      { message: 'no level', level: 'error', showSupportContact: true, details: null },
    ]);
  });
});
