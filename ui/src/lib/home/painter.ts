// Writes each glide step's looks straight into the bars' styles. The spectrum steps about twenty
// times a second on both sides, and handing each step to the components as deeply reactive state
// made a proxy for every bar's look each time, only to change two style properties.
import type { BarLook } from '$lib/home/glide';
import { repainting } from '$lib/home/repaints';

export interface BarPainter {
  // The looks drawn last, for bars that are about to be shown.
  readonly looks: readonly BarLook[];
  draw(looks: readonly BarLook[]): void;
  // An attachment for the box that holds the bars; they are drawn to from then on.
  attach(box: HTMLElement): () => void;
}

export function createBarPainter(initial: readonly BarLook[]): BarPainter {
  let current = initial;
  let bars: HTMLElement[] = [];

  function paint() {
    for (let index = 0; index < bars.length && index < current.length; index++) {
      const { style } = bars[index];
      const height = `${current[index].height}%`;
      const opacity = String(current[index].opacity);
      if (style.height !== height) style.height = height;
      if (style.opacity !== opacity) style.opacity = opacity;
    }
  }

  return {
    get looks() {
      return current;
    },
    draw(looks) {
      current = looks;
      paint();
      if (bars.length > 0) repainting();
    },
    attach(box) {
      bars = Array.from(box.children, (child) => child as HTMLElement);
      paint();
      return () => (bars = []);
    },
  };
}
