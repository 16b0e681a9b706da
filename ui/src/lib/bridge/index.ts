// The page's side of the native bridge: the desktop shell injects `__ORVEL__` before any of the
// page's scripts run. Commands are promises that reject with the command's own error value
// (a text, or {code, message}) unchanged.

export type UnlistenFn = () => void;

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<UnlistenFn>;
  openUrl(url: string): Promise<unknown>;
}

// The word naming the desktop shell in log lines and notices.
export const SHELL_NAME = 'GTK';

function native(): NativeBridge {
  const bridge = globalThis.__ORVEL__;
  if (!bridge) throw 'The native bridge is not available in this window';
  return bridge;
}

export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return (await native().invoke(command, args ?? {})) as T;
}

export async function listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  return native().listen(event, handler as (event: BridgeEvent) => void);
}

// Opens a URL in the system browser or mail client.
export async function openUrl(url: string): Promise<void> {
  await native().openUrl(url);
}

// An error value read as its message when it has one, else as its text form.
export function errorText(error: unknown): string {
  if (error !== null && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}
