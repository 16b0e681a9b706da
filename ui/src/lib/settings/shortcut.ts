// Names of keys and key combinations as the shortcut field shows and saves them.
import { isApple } from '$lib/platform';

export const DEFAULT_BLACKLIST: ReadonlySet<string> = new Set([
  'Ctrl+C',
  'Ctrl+V',
  'Ctrl+X',
  'Ctrl+Shift+V',
  'Ctrl+Alt+Delete',
  'Meta+Q',
]);

export const MODIFIER_KEYS: ReadonlySet<string> = new Set(['Control', 'Shift', 'Alt', 'Meta']);

export const MISSING_MODIFIER = 'Invalid shortcut — must include at least one modifier (Ctrl/Alt/Shift/Cmd)';
export const RESERVED = 'That shortcut is reserved or unsafe — please choose another';
export const NOT_REGISTRABLE = 'That key cannot be used for a global shortcut — use Ctrl, Alt or Shift with a letter or digit';

const RENAMED: Record<string, string> = {
  ' ': 'Space',
  Spacebar: 'Space',
  Del: 'Delete',
  Return: 'Enter',
  OS: 'Meta',
  Scroll: 'ScrollLock',
};

export function keyName(key: string): string {
  if (key === '') return '';
  if (key in RENAMED) return RENAMED[key];
  if ([...key].length === 1) return key.toUpperCase();
  return key;
}

export interface KeyState {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export function combinationText(event: KeyState): string {
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push(isApple() ? 'Cmd' : 'Meta');
  const name = keyName(event.key);
  if (!MODIFIER_KEYS.has(event.key) && name !== '') parts.push(name);
  return parts.join('+');
}

// The native side registers Ctrl, Alt and Shift with one letter or digit; anything else would be
// saved but never work.
export function isRegistrable(combination: string): boolean {
  const parts = combination.split('+');
  const key = parts.pop() ?? '';
  return /^[A-Z0-9]$/.test(key) && parts.length > 0 && parts.every((part) => part === 'Ctrl' || part === 'Alt' || part === 'Shift');
}
