// A bar's drawn height (percent) and opacity glide to each new target in three equal steps over
// 150 ms, restarting from where they stand when the target changes: what a stepped CSS transition
// does, but on a step clock. A running CSS transition or animation keeps WebKit's display link
// waking both processes at the display's frame rate, which costs more than the steps themselves
// where the page is painted without a graphics processor.
import { STEP_MS, type StepClock, type Stepper } from '$lib/home/steps';

export const GLIDE_STEPS = 3;
export const GLIDE_STEP_MS = STEP_MS;

export interface BarLook {
  height: number;
  opacity: number;
}

interface Track {
  from: BarLook;
  to: BarLook;
  start: number;
}

// Steps due `elapsed` ms after a glide began: each step shows at the clock's tick nearest to it.
const stepsAfter = (elapsed: number) =>
  Math.min(GLIDE_STEPS, Math.max(0, Math.floor((elapsed + GLIDE_STEP_MS / 2) / GLIDE_STEP_MS)));

function lookAt(track: Track, now: number): BarLook {
  const steps = stepsAfter(now - track.start);
  if (steps >= GLIDE_STEPS) return track.to;
  const between = (from: number, to: number) => Math.round((from + ((to - from) * steps) / GLIDE_STEPS) * 1000) / 1000;
  return { height: between(track.from.height, track.to.height), opacity: between(track.from.opacity, track.to.opacity) };
}

const sameLook = (a: BarLook, b: BarLook) => a.height === b.height && a.opacity === b.opacity;

export interface Glide {
  // New targets; bars whose target is unchanged keep gliding as they were.
  to(targets: readonly BarLook[]): void;
  // Straight to `looks`, no glide.
  jump(looks: readonly BarLook[]): void;
  dispose(): void;
}

// `draw` gets every bar's look at the clock's ticks, and only when one of them changed.
export function createGlide(
  initial: readonly BarLook[],
  draw: (looks: BarLook[]) => void,
  clock: StepClock,
  now: () => number = () => performance.now(),
): Glide {
  let tracks: Track[] = initial.map((look) => ({ from: look, to: look, start: -Infinity }));
  let shown: BarLook[] = [...initial];
  let moving = false;

  const step: Stepper = (at) => {
    const looks = tracks.map((track) => lookAt(track, at));
    if (looks.some((look, index) => !shown[index] || !sameLook(look, shown[index]))) {
      shown = looks;
      draw([...looks]);
    }
    moving = tracks.some((track) => stepsAfter(at - track.start) < GLIDE_STEPS);
    return moving;
  };
  function halt() {
    clock.stop(step);
    moving = false;
  }

  return {
    to(targets) {
      const at = now();
      tracks = tracks.map((track, index) => {
        const target = targets[index] ?? track.to;
        if (sameLook(target, track.to)) return track;
        return { from: shown[index] ?? track.to, to: target, start: at };
      });
      if (!moving) {
        moving = true;
        clock.run(step);
      }
    },
    jump(looks) {
      halt();
      tracks = looks.map((look) => ({ from: look, to: look, start: -Infinity }));
      shown = [...looks];
      draw([...looks]);
    },
    dispose: halt,
  };
}
