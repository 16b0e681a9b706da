// Keeps an action from running again while it runs and for a while after it ends.

// Runs one action at a time: an action asked for while another runs is dropped, not queued.
export function oneAtATime(): (action: () => Promise<void>) => Promise<void> {
  let running = false;
  return async (action) => {
    if (running) return;
    running = true;
    try {
      await action();
    } finally {
      running = false;
    }
  };
}

export interface Cooldown {
  trigger(action: () => Promise<unknown> | unknown): Promise<boolean>;
  isCoolingDown(): boolean;
  dispose(): void;
}

export function createCooldown(cooldownMs = 2000, onChange?: (cooling: boolean) => void): Cooldown {
  let cooling = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const set = (value: boolean) => {
    if (cooling === value) return;
    cooling = value;
    onChange?.(value);
  };
  const clearTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  return {
    async trigger(action) {
      if (cooling) return false;
      set(true);
      try {
        await action();
      } finally {
        clearTimer();
        timer = setTimeout(() => {
          timer = null;
          set(false);
        }, cooldownMs);
      }
      return true;
    },
    isCoolingDown: () => cooling,
    dispose() {
      clearTimer();
      set(false);
    },
  };
}
