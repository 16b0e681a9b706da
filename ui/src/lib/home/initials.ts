// Two letters standing for a user without a picture.
const words = (text: string, separators: RegExp) => text.trim().split(separators).filter((part) => part !== '');

export function initials(name?: string | null, email?: string | null): string {
  const nameParts = words(name ?? '', /[\s_-]+/);
  if (nameParts.length >= 2) return (nameParts[0][0] + nameParts[nameParts.length - 1][0]).toUpperCase();
  const local = (email ?? '').split('@')[0];
  const localParts = words(local, /[._-]+/);
  if (localParts.length >= 2) return (localParts[0][0] + localParts[localParts.length - 1][0]).toUpperCase();
  const trimmedName = (name ?? '').trim();
  const source = trimmedName !== '' ? trimmedName : local.trim();
  return source !== '' ? source.slice(0, 2).toUpperCase() : '?';
}
