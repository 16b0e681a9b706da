// The settings list as the native settings store answers it, loaded on the first subscription.
import { writable } from 'svelte/store';
import { errorText, invoke, SHELL_NAME } from '$lib/bridge';
import { recording } from '$lib/stores/recording';
import { toastStore } from '$lib/stores/toast';

export type SettingValue = { boolean: boolean } | { string: string } | { number: number } | Record<string, unknown>;

export interface Setting {
  key: string;
  value: SettingValue;
  [field: string]: unknown;
}

const list = writable<Setting[] | null>(null);
let loaded = false;

async function load(): Promise<void> {
  try {
    list.set(await invoke<Setting[]>('read_settings'));
  } catch (error) {
    toastStore.add(`Failed to read settings from ${SHELL_NAME} backend, error: ${errorText(error)}`, 'error');
  }
}

export const settingsStore = {
  subscribe(callback: (settings: Setting[] | null) => void): () => void {
    const unsubscribe = list.subscribe(callback);
    if (!loaded) {
      loaded = true;
      void load();
    }
    return unsubscribe;
  },
  async update(key: string, value: SettingValue): Promise<Setting[] | null> {
    try {
      const settings = await invoke<Setting[]>('update_setting', { key, value });
      list.set(settings);
      if (key === 'allowMultipleDevices') await recording.retrieveDevices({ reconcileActiveRecording: true });
      return settings;
    } catch (error) {
      toastStore.add(`Failed to update setting in ${SHELL_NAME} backend, error: ${errorText(error)}`, 'error');
      return null;
    }
  },
};
