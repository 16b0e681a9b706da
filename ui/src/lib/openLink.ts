// Web addresses and mail links go to the desktop's own browser or mail client. Where the desktop
// has no handler for them the opener fails (for example "Operation not supported"); the user is
// told so rather than left with a button that does nothing.
import { errorText, openUrl } from '$lib/bridge';
import { sendLog } from '$lib/logger';
import { toastStore } from '$lib/stores/toast';

// `what` names the target in the notice and the log line, e.g. "the support page".
export async function openLink(url: string, what: string): Promise<void> {
  try {
    await openUrl(url);
  } catch (error) {
    const cause = errorText(error);
    toastStore.add(`Could not open ${what}: ${cause}`, 'error');
    await sendLog(`Failed to open ${what}`, 'error', { error: cause });
  }
}
