// Escape belongs to an open dialog: it closes the dialog as its close button does, and goes no
// further. The dialog does not take the focus when it opens, so the key is sent to whatever had it
// under the dialog (a rename being typed, a shortcut field capturing); the dialog listens on the
// window in the capture phase from the moment it is mounted, so before anything under it, and
// stops the key there: one press never also cancels what is under the dialog. A key already taken
// before it (by another dialog) is left alone: one press closes one dialog.
export function closeOnEscape(event: KeyboardEvent, isOpen: boolean, close: () => void): void {
  if (!isOpen || event.key !== 'Escape' || event.defaultPrevented) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  close();
}
