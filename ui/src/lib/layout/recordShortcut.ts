// The global record shortcut's presses. A double tap or a bouncing key sends presses tens of
// milliseconds apart, and on a busy machine the second reaches the page after the first one's
// command has answered: acted on, it would stop the recording just started. So, as on the
// recorder card, a press is dropped while the one before it runs and for a double-click interval
// after its command answers, and a burst ends in the state the first press asked for.
import { createCooldown, DOUBLE_CLICK_MS } from '$lib/cooldown';
import { logger } from '$lib/logger';

export interface RecordShortcut {
  press(): Promise<void>;
  dispose(): void;
}

// `act` starts or stops the recording and settles once the command has answered.
export function recordShortcut(act: () => Promise<void>): RecordShortcut {
  const burst = createCooldown(DOUBLE_CLICK_MS);
  return {
    async press() {
      if (!(await burst.trigger(act))) logger.debug('Shortcut', 'Record shortcut press dropped: part of a burst');
    },
    dispose: () => burst.dispose(),
  };
}
