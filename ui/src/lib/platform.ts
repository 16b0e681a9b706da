// What the web view says about the platform it runs on.
const platformText = () => globalThis.navigator?.platform ?? '';

// Whether the native side can register the global record shortcut: it can on Windows and on
// Linux (X11).
export function hasGlobalShortcuts(): boolean {
  return /Win|Linux/.test(platformText());
}

// The shortcut field turns the global shortcuts off while it captures only on Windows.
export function isWindows(): boolean {
  return platformText().includes('Win');
}

export function isApple(): boolean {
  return /Mac|iPhone|iPad|iPod/.test(platformText());
}
