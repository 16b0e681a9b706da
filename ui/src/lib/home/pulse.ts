// The Stop button's pulse: full opacity down to half and back every 2 s, in ten steps a second.
// It runs on a timer rather than as a CSS animation: a running CSS animation keeps WebKit's
// display link waking both processes at the display's frame rate.
export const PULSE_STEP_MS = 100;
export const PULSE_STEPS = 20;

// The step due `elapsed` ms after the pulse began.
export const pulseStepAt = (elapsed: number) => Math.floor(Math.max(0, elapsed) / PULSE_STEP_MS) % PULSE_STEPS;

export function pulseOpacity(step: number): number {
  const at = ((step % PULSE_STEPS) + PULSE_STEPS) % PULSE_STEPS;
  const down = at < PULSE_STEPS / 2 ? at : PULSE_STEPS - at;
  return Math.round((1 - 0.05 * down) * 100) / 100;
}
