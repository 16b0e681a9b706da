// The support e-mail that carries the diagnostics and the name of the exported logs.
export interface SupportDetails {
  sessionId: string;
  hostname: string;
  username: string;
  version: string;
  exportedFile: string | null;
}

export const SUPPORT_SUBJECT = 'Orvel Desktop Recorder — Log Files';

export function supportBody(details: SupportDetails): string {
  const lines = ['Hi Orvel Support,', '', 'I need help with the Orvel Desktop Recorder.'];
  if (details.exportedFile !== null) {
    lines.push(
      `Log file saved to Desktop: ${details.exportedFile}`,
      'Please attach this file to your email before sending.',
      '',
    );
  }
  lines.push(
    `Session ID: ${details.sessionId}`,
    `Computer:   ${details.hostname}`,
    `User:       ${details.username}`,
    `App version: ${details.version}`,
    '',
    'Please describe your issue below:',
    '',
  );
  return lines.map((line) => `${line}\n`).join('');
}

export function supportMailLink(address: string, details: SupportDetails): string {
  return `mailto:${address}?subject=${encodeURIComponent(SUPPORT_SUBJECT)}&body=${encodeURIComponent(supportBody(details))}`;
}

// The file name of an exported path, whichever separator it uses.
export function exportedFileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/')) + 1);
}
