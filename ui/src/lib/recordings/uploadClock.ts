// The time left of an upload depends on the clock as much as on its progress, whose events may not
// come for seconds: while any upload runs, the rows are told the time anew every period, and no
// timer is left once the last upload ends.
export interface UploadClock {
  started(file: string): void;
  ended(file: string): void;
  dispose(): void;
}

export function createUploadClock(periodMs: number, tick: (now: number) => void): UploadClock {
  const running = new Set<string>();
  let timer: ReturnType<typeof setInterval> | null = null;

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  return {
    started(file) {
      running.add(file);
      if (timer === null) timer = setInterval(() => tick(Date.now()), periodMs);
    },
    ended(file) {
      running.delete(file);
      if (running.size === 0) stop();
    },
    dispose() {
      running.clear();
      stop();
    },
  };
}
