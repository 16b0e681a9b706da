// What the web view says about the platform it runs on.
const platformText = () => globalThis.navigator?.platform ?? '';

// Whether the native side can register the global record shortcut: it can on Windows and on
// Linux (X11).
export function hasGlobalShortcuts(): boolean {
  return /Win|Linux/.test(platformText());
}

export function isApple(): boolean {
  return /Mac|iPhone|iPad|iPod/.test(platformText());
}
