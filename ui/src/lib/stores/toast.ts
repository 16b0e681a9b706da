// The user-visible notices: newest first, kept until dismissed or cleared.
import { writable } from 'svelte/store';
import { listen } from '$lib/bridge';

export type ToastLevel = 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  title?: string;
  message: string;
  level: string;
  details: string | null;
  showSupportContact: boolean;
  createdAt: number;
}

export interface ToastInput {
  message: string;
  title?: string;
  details?: string | null;
  showSupportContact?: boolean;
}

function newId(now: number): string {
  return `${now}-${Math.random().toString(36).slice(2, 9)}`;
}

function createToastStore() {
  const { subscribe, update, set } = writable<Toast[]>([]);
  return {
    subscribe,
    add(input: string | ToastInput, level: string): string {
      const createdAt = Date.now();
      const id = newId(createdAt);
      const toast: Toast =
        typeof input === 'string'
          ? { id, message: input, title: undefined, level, details: null, showSupportContact: level === 'error', createdAt }
          : {
              id,
              title: input.title,
              level,
              message: input.message,
              details: input.details ?? null,
              showSupportContact: input.showSupportContact ?? level === 'error',
              createdAt,
            };
      update((list) => [toast, ...list]);
      return id;
    },
    remove(id: string): void {
      update((list) => list.filter((toast) => toast.id !== id));
    },
    clear(): void {
      set([]);
    },
  };
}

export const toastStore = createToastStore();

interface ErrorNotice {
  message?: unknown;
  level?: unknown;
  title?: string;
  details?: string | null;
  showSupportContact?: boolean;
}

listen<ErrorNotice>('send-error', ({ payload }) => {
  if (payload === null || typeof payload !== 'object') return;
  if (typeof payload.message !== 'string' || payload.message === '') return;
  const level = typeof payload.level === 'string' && payload.level !== '' ? payload.level : 'error';
  toastStore.add(
    {
      message: payload.message,
      title: payload.title,
      details: payload.details ?? null,
      showSupportContact: payload.showSupportContact,
    },
    level,
  );
}).catch((error) => console.error('Failed to register the send-error listener:', error));
