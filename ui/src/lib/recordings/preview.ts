// Plays the first 30 seconds of one recording through the web view's audio element.
export const PREVIEW_LIMIT_S = 30;

export interface PreviewPayload {
  data: string;
  mimeType: string;
}

export function previewObjectUrl(payload: PreviewPayload): string {
  const bytes = Uint8Array.from(atob(payload.data), (c) => c.charCodeAt(0));
  return URL.createObjectURL(new Blob([bytes], { type: payload.mimeType }));
}

// A player made within the user's click. The web view lets an element play sound only once a
// play() inside a user's gesture has allowed it, and on a loaded machine the preview's answer
// comes after the gesture has gone: so the element is allowed now and given its clip later.
export function playerAllowedByClick(): HTMLAudioElement {
  const player = new Audio();
  // With nothing to play, this play() only allows the element; it ends aborted when the clip is set.
  player.play().catch(() => {});
  return player;
}

export function releasePlayer(player: HTMLAudioElement): void {
  player.pause();
  player.currentTime = 0;
  if (player.src.startsWith('blob:')) URL.revokeObjectURL(player.src);
}
