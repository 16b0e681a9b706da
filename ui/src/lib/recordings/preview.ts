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

export function releasePlayer(player: HTMLAudioElement): void {
  player.pause();
  player.currentTime = 0;
  if (player.src.startsWith('blob:')) URL.revokeObjectURL(player.src);
}
