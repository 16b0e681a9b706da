// Which routes a signed-out user may see, and where a visit is sent instead.
export const PUBLIC_ROUTES: ReadonlySet<string> = new Set(['/login', '/offline', '/about']);
const SIGNED_OUT_ONLY: ReadonlySet<string> = new Set(['/login', '/offline']);

// The path a visit to `path` must go to instead, or null when it may stay. Signed out during a
// recording, the offline screen stands in for sign-in: it is the one that keeps the clock and Stop.
export function redirectFor(path: string, signedIn: boolean, recording: boolean): string | null {
  const target = path === '' ? '/' : path;
  if (!signedIn && !PUBLIC_ROUTES.has(target)) return recording ? '/offline' : '/login';
  if (signedIn && SIGNED_OUT_ONLY.has(target)) return '/';
  return null;
}
