// Work that need not show in the same screen update as the change that caused it. Painted
// without a graphics processor, an update that grows the page repaints the whole window, so a
// click's own change is painted first and this work comes in an update of its own, `paints`
// updates later.
export function afterNextPaint(work: () => void, paints = 1): void {
  if (typeof requestAnimationFrame !== 'function') {
    queueMicrotask(work);
    return;
  }
  // A timer set from an animation frame runs once that frame has been painted.
  requestAnimationFrame(() => setTimeout(() => (paints > 1 ? afterNextPaint(work, paints - 1) : work()), 0));
}
