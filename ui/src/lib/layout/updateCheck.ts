// The once-per-run question for a newer version; closing its dialog is remembered for the run.
import { invoke } from '$lib/bridge';

let dialogClosed = false;

export function markUpdateDialogClosed(): void {
  dialogClosed = true;
}

// The newer version's text, or null when there is none, the check failed or the dialog was closed.
export async function newerVersion(): Promise<string | null> {
  if (dialogClosed) return null;
  try {
    const answer = await invoke<string | null>('check_for_update');
    return typeof answer === 'string' && answer !== '' ? answer : null;
  } catch (error) {
    console.error('Error checking for updates:', error);
    return null;
  }
}
