// Writes each glide step's looks straight into the bars' styles. The spectrum steps about twenty
// times a second on both sides, and handing each step to the components as deeply reactive state
// made a proxy for every bar's look each time, only to change a few style properties.
//
// A bar is as tall as its box and shows its height by moving down out of the box (which clips it)
// with its gradient sized to the part that shows. Neither property needs a layout, so a step of
// both sides repaints the two boxes in one update: a change of `height` makes each box a layout of
// its own, and WebKit lays out and repaints the whole page around two of those in one update.
import type { BarLook } from '$lib/home/glide';

export interface BarPainter {
  // The looks drawn last, for bars that are about to be shown.
  readonly looks: readonly BarLook[];
  draw(looks: readonly BarLook[]): void;
  // An attachment for the box that holds the bars; they are drawn to from then on.
  attach(box: HTMLElement): () => void;
}

// The style properties that show a look; `height` in per cent of the box.
export function barStyle({ height, opacity }: BarLook): { transform: string; backgroundSize: string; opacity: string } {
  const hidden = Math.round((100 - height) * 1000) / 1000;
  return { transform: `translateY(${hidden}%)`, backgroundSize: `100% ${height}%`, opacity: String(opacity) };
}

export function createBarPainter(initial: readonly BarLook[]): BarPainter {
  let current = initial;
  let bars: HTMLElement[] = [];

  function paint() {
    for (let index = 0; index < bars.length && index < current.length; index++) {
      const { style } = bars[index];
      const wanted = barStyle(current[index]);
      if (style.transform !== wanted.transform) style.transform = wanted.transform;
      if (style.backgroundSize !== wanted.backgroundSize) style.backgroundSize = wanted.backgroundSize;
      if (style.opacity !== wanted.opacity) style.opacity = wanted.opacity;
    }
  }

  return {
    get looks() {
      return current;
    },
    draw(looks) {
      current = looks;
      paint();
    },
    attach(box) {
      bars = Array.from(box.children, (child) => child as HTMLElement);
      paint();
      return () => (bars = []);
    },
  };
}
