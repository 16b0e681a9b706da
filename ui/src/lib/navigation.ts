// Route changes made by the stores, in one place the unit tests can stand in for.
import { goto } from '$app/navigation';

export function navigate(path: string): Promise<void> {
  return goto(path);
}

export function currentPath(): string {
  return globalThis.location?.pathname ?? '/';
}
