// A stand-in for the shell's injected bridge: commands answered by per-test handlers, calls
// recorded, events emitted to the page's listeners.
import { vi } from 'vitest';
import type { BridgeEvent, NativeBridge } from '$lib/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements NativeBridge {
  handlers = new Map<string, Handler>();
  calls: { command: string; args: Record<string, unknown> }[] = [];
  listeners = new Map<string, Set<(event: BridgeEvent) => void>>();

  // The answer (or, thrown, the error) of `command`; unset commands answer null.
  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    return handler ? await handler(args) : null;
  });

  listen = vi.fn(async (event: string, handler: (event: BridgeEvent) => void) => {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return () => this.listeners.get(event)!.delete(handler);
  });

  openUrl = vi.fn(async () => null);

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, payload });
  }

  commands(name?: string) {
    return this.calls.filter((call) => name === undefined || call.command === name);
  }

  // The `send_logs` lines, as [message, level, extra].
  logs() {
    return this.commands('send_logs').map(({ args }) => [args.message, args.level, args.extra]);
  }
}

// A fresh bridge and fresh copies of the page's modules (their listeners register at load).
export async function freshPage() {
  vi.resetModules();
  const bridge = new FakeBridge();
  globalThis.__ORVEL__ = bridge;
  return bridge;
}

// Lets every settled promise run its continuations.
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; ++i) await Promise.resolve();
}
