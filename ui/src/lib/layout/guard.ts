// Which routes a signed-out user may see, and where a visit is sent instead.
export const PUBLIC_ROUTES: ReadonlySet<string> = new Set(['/login', '/offline', '/about']);
const SIGNED_OUT_ONLY: ReadonlySet<string> = new Set(['/login', '/offline']);

// The path a visit to `path` must go to instead, or null when it may stay.
export function redirectFor(path: string, signedIn: boolean): string | null {
  const target = path === '' ? '/' : path;
  if (!signedIn && !PUBLIC_ROUTES.has(target)) return '/login';
  if (signedIn && SIGNED_OUT_ONLY.has(target)) return '/';
  return null;
}
