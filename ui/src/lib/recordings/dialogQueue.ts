// The recordings screen's dialogs, one at a time and none lost: a dialog asked for while another is
// open waits its turn, so two uploads that end together each tell their result, and a result that
// comes while a question is open neither replaces it nor is replaced by it.
export interface Dialog {
  type: 'success' | 'error' | 'confirm';
  title: string;
  message: string;
  confirmLabel?: string;
  onConfirm?: () => void;
}

export interface DialogQueue {
  open(dialog: Dialog): void;
  // Closes the dialog shown; the next one waiting shows in its place.
  close(): void;
}

export function createDialogQueue(show: (dialog: Dialog | null) => void): DialogQueue {
  const waiting: Dialog[] = [];
  return {
    open(dialog) {
      waiting.push(dialog);
      if (waiting.length === 1) show(dialog);
    },
    close() {
      if (waiting.shift() !== undefined) show(waiting[0] ?? null);
    },
  };
}
