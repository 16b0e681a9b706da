// Keeps an action from running again while it runs and for a while after it ends.

// How long after a control's answer a second click or press still counts as part of the first:
// the desktop's usual double-click time.
export const DOUBLE_CLICK_MS = 500;

// Runs one action at a time: an action asked for while another runs is dropped, not queued.
// `onChange` hears when one starts and ends, so that what would be dropped can show it.
export function oneAtATime(onChange?: (running: boolean) => void): (action: () => Promise<void>) => Promise<void> {
  let running = false;
  return async (action) => {
    if (running) return;
    running = true;
    onChange?.(true);
    try {
      await action();
    } finally {
      running = false;
      onChange?.(false);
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
