// A bar's drawn height (percent) and opacity glide to each new target in three equal steps over
// 150 ms, restarting from where they stand when the target changes: what a stepped CSS transition
// does, but on timers. A running CSS transition or animation keeps WebKit's display link waking
// both processes at the display's frame rate, which costs more than the steps themselves where the
// page is painted without a graphics processor.
export const GLIDE_STEPS = 3;
export const GLIDE_STEP_MS = 50;

export interface BarLook {
  height: number;
  opacity: number;
}

interface Track {
  from: BarLook;
  to: BarLook;
  start: number;
}

// Steps taken `elapsed` ms after a glide began; a timer that fires a little early still counts.
const stepsAfter = (elapsed: number) => Math.min(GLIDE_STEPS, Math.max(0, Math.floor((elapsed + 1) / GLIDE_STEP_MS)));

function lookAt(track: Track, now: number): BarLook {
  const steps = stepsAfter(now - track.start);
  if (steps >= GLIDE_STEPS) return track.to;
  const between = (from: number, to: number) => Math.round((from + ((to - from) * steps) / GLIDE_STEPS) * 1000) / 1000;
  return { height: between(track.from.height, track.to.height), opacity: between(track.from.opacity, track.to.opacity) };
}

export interface Glide {
  // New targets; bars whose target is unchanged keep gliding as they were.
  to(targets: readonly BarLook[]): void;
  // Straight to `looks`, no glide.
  jump(looks: readonly BarLook[]): void;
  dispose(): void;
}

// `draw` gets every bar's look at each step, never more often.
export function createGlide(
  initial: readonly BarLook[],
  draw: (looks: BarLook[]) => void,
  now: () => number = () => performance.now(),
): Glide {
  let tracks: Track[] = initial.map((look) => ({ from: look, to: look, start: -Infinity }));
  let timer: ReturnType<typeof setTimeout> | null = null;

  function cancel() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }
  function schedule(at: number) {
    cancel();
    let next = Infinity;
    for (const track of tracks) {
      const steps = stepsAfter(at - track.start);
      if (steps < GLIDE_STEPS) next = Math.min(next, track.start + (steps + 1) * GLIDE_STEP_MS);
    }
    if (next !== Infinity) timer = setTimeout(step, Math.max(0, next - at));
  }
  function step() {
    timer = null;
    const at = now();
    draw(tracks.map((track) => lookAt(track, at)));
    schedule(at);
  }

  return {
    to(targets) {
      const at = now();
      tracks = tracks.map((track, index) => {
        const target = targets[index] ?? track.to;
        if (target.height === track.to.height && target.opacity === track.to.opacity) return track;
        return { from: lookAt(track, at), to: target, start: at };
      });
      schedule(at);
    },
    jump(looks) {
      tracks = looks.map((look) => ({ from: look, to: look, start: -Infinity }));
      cancel();
      draw([...looks]);
    },
    dispose: cancel,
  };
}
