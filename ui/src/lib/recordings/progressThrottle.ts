// Upload progress as the rows show it: at most one figure per file per window, so a fast upload
// does not repaint its row for every block, yet never more than a window behind what was sent.
// The first figure shows at once and opens a window; later ones wait, the latest replacing the
// rest, and the one still waiting at the window's end shows then and opens the next. A final
// figure shows at once.
export interface ProgressThrottle<T> {
  push(file: string, figure: T, final: boolean): void;
  // The file's upload ended: a figure still waiting is dropped, never shown over the end state.
  end(file: string): void;
  dispose(): void;
}

interface Slot<T> {
  timer: ReturnType<typeof setTimeout>;
  waiting: { figure: T } | null;
}

export function createProgressThrottle<T>(windowMs: number, show: (file: string, figure: T) => void): ProgressThrottle<T> {
  const windows = new Map<string, Slot<T>>();

  function open(file: string): void {
    const slot: Slot<T> = {
      waiting: null,
      timer: setTimeout(() => {
        windows.delete(file);
        if (slot.waiting === null) return;
        show(file, slot.waiting.figure);
        open(file);
      }, windowMs),
    };
    windows.set(file, slot);
  }

  function end(file: string): void {
    const slot = windows.get(file);
    if (slot) clearTimeout(slot.timer);
    windows.delete(file);
  }

  return {
    push(file, figure, final) {
      const slot = windows.get(file);
      if (slot && !final) {
        slot.waiting = { figure };
        return;
      }
      end(file);
      show(file, figure);
      open(file);
    },
    end,
    dispose() {
      for (const file of [...windows.keys()]) end(file);
    },
  };
}
