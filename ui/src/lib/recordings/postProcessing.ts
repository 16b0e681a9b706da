// The library screen's side of post-processing: the events that mark a recording as being
// balanced and normalised, and that end the mark.
import { sendLog } from '$lib/logger';

export const filenameOf = (payload: unknown) =>
  payload !== null && typeof payload === 'object' && typeof (payload as { filename?: unknown }).filename === 'string'
    ? (payload as { filename: string }).filename
    : null;

// "recording-normalized": `ended` clears the recording's mark and reads the list again, which
// brings in the final file, or after a failure shows the two-channel WAV as it is. The native
// side tells the user of a failure in a notice of its own, so the page only logs it.
export function onRecordingNormalized(payload: unknown, ended: (filename: string) => void): void {
  const filename = filenameOf(payload);
  if (filename === null) return;
  const { success, error } = payload as { success?: unknown; error?: unknown };
  if (success === false) void sendLog('Recording post-processing failed', 'error', { filename, error });
  ended(filename);
}
