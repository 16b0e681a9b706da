// One clock for everything on the home screen that moves in steps: the bars of both spectra and
// the Stop pulse. Painted without a graphics processor, every screen update costs WebKit a few
// milliseconds, and it repaints one box around all that an update changes. So the bars of both
// sides step at the same ticks and show in one update, and the pulse steps halfway between ticks,
// in updates of its own: the button is far from the bars, and the box around both is large.
export const STEP_MS = 50;

// Runs with the step's time; says whether it wants the next step.
export type Stepper = (now: number) => boolean;

export interface StepClock {
  // `stepper` runs at every tick from the next one on, until it returns false or is stopped.
  run(stepper: Stepper): void;
  // The same halfway between ticks.
  runBetween(stepper: Stepper): void;
  stop(stepper: Stepper): void;
}

export function createStepClock(now: () => number = () => performance.now()): StepClock {
  const onTicks = new Set<Stepper>();
  const between = new Set<Stepper>();
  let ticker: ReturnType<typeof setInterval> | null = null;
  let halfway: ReturnType<typeof setTimeout> | null = null;

  function step(steppers: Set<Stepper>) {
    const at = now();
    for (const stepper of [...steppers]) {
      if (steppers.has(stepper) && !stepper(at)) steppers.delete(stepper);
    }
  }
  function haltWhenIdle() {
    if (onTicks.size > 0 || between.size > 0) return;
    if (ticker !== null) clearInterval(ticker);
    if (halfway !== null) clearTimeout(halfway);
    ticker = halfway = null;
  }
  function tick() {
    step(onTicks);
    if (between.size > 0 && halfway === null) {
      halfway = setTimeout(() => {
        halfway = null;
        step(between);
        haltWhenIdle();
      }, STEP_MS / 2);
    }
    haltWhenIdle();
  }
  const start = () => (ticker ??= setInterval(tick, STEP_MS));

  return {
    run(stepper) {
      onTicks.add(stepper);
      start();
    },
    runBetween(stepper) {
      between.add(stepper);
      start();
    },
    stop(stepper) {
      onTicks.delete(stepper);
      between.delete(stepper);
      haltWhenIdle();
    },
  };
}

// The home screen's clock.
export const homeSteps = createStepClock();
