// Every repaint of the page costs about the same however little changes, so timed looks that may
// wait a little (the Stop button's pulse) step along with the spectrum's repaints while it moves,
// and only on their own timers when it does not.
const followers = new Set<() => void>();

export function followRepaints(follower: () => void): () => void {
  followers.add(follower);
  return () => followers.delete(follower);
}

// Called by whatever has just changed the page's looks.
export function repainting(): void {
  for (const follower of followers) follower();
}
