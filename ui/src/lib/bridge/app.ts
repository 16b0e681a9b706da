// The shell's own application commands, beside the program's.
import { invoke } from '$lib/bridge';

export function appVersion(): Promise<string> {
  return invoke<string>('shell|app_version');
}
