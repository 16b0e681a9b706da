// The shell's injected bridge, stood in for by an init script: commands answer from a small
// table, calls are recorded in `__calls`, events go out through `__ORVEL__.dispatch`.
// `get_session` waits until the test calls `__finishSessionRestore()`.
export function mockBridge(): void {
  const w = window as unknown as Record<string, unknown>;
  const listeners = new Map<string, Set<(event: unknown) => void>>();
  const calls: { command: string; args: unknown }[] = [];
  let finishRestore: (session: unknown) => void = () => {};
  const restored = new Promise((resolve) => (finishRestore = resolve));
  const answers: Record<string, () => unknown> = {
    get_session: () => restored,
    status_recording: () => ({ status: 'stopped', elapsedMs: 0, filename: null }),
    get_audio_devices: () => [],
    read_settings: () => [],
    'shell|app_version': () => '0.5.3',
  };
  w.__calls = calls;
  w.__violations = [];
  w.__finishSessionRestore = () => finishRestore(null);
  document.addEventListener('securitypolicyviolation', (event) =>
    (w.__violations as string[]).push(event.violatedDirective),
  );
  w.__ORVEL__ = Object.freeze({
    invoke: async (command: string, args: unknown = {}) => {
      calls.push({ command, args });
      return command in answers ? await answers[command]() : null;
    },
    listen: async (event: string, handler: (event: unknown) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
    openUrl: async () => null,
    dispatch: (event: string, payload: unknown) => {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
  });
}
