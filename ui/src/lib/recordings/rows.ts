// The recordings screen's view of the library listing and the texts of a row.
export interface RecordingListEntry {
  filename: string;
  timestamp: number;
  size: number;
  callStartedAt?: unknown;
  recordedBy?: string | null;
  processing?: boolean;
}

export interface RecordingRow {
  filename: string;
  name: string;
  timestamp: number;
  callStartedAt: number | null;
  size: number;
  recordedBy: string | null;
  processing: boolean;
}

export interface UploadProgressEntry {
  percent: number;
  bytesUploaded: number;
  totalBytes: number;
  startTime: number;
}

const AUDIO_EXTENSION = /\.(wav|mp3|m4a|ogg|opus)$/i;
const DAY_MS = 86_400_000;

export function displayName(filename: string): string {
  return filename.replace(AUDIO_EXTENSION, '').replace(/(\d{2})-(\d{2})-(\d{2})$/, '$1:$2:$3');
}

// The file name less its last extension: the stem the recorder names an active recording by, and
// the text a rename starts from.
export function stem(filename: string): string {
  const dot = filename.lastIndexOf('.');
  return dot === -1 ? filename : filename.slice(0, dot);
}

export function extension(filename: string): string {
  const dot = filename.lastIndexOf('.');
  return dot === -1 ? '' : filename.slice(dot);
}

export function toRow(entry: RecordingListEntry): RecordingRow {
  return {
    filename: entry.filename,
    name: displayName(entry.filename),
    timestamp: entry.timestamp,
    callStartedAt: typeof entry.callStartedAt === 'number' ? entry.callStartedAt : null,
    size: entry.size,
    recordedBy: entry.recordedBy ?? null,
    processing: entry.processing ?? false,
  };
}

// The rows shown: those matching the search, less the recording being made (named by its stem).
export function visibleRows(rows: readonly RecordingRow[], search: string, activeStem: string | null): RecordingRow[] {
  const needle = search.toLowerCase();
  return rows.filter(
    (row) => row.name.toLowerCase().includes(needle) && (activeStem === null || stem(row.filename) !== activeStem),
  );
}

export function ageText(timestamp: number, now: number): string {
  const days = Math.floor((now - timestamp) / DAY_MS);
  if (days === 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days >= 2 && days <= 6) return `${days} days ago`;
  return new Date(timestamp).toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });
}

export function sizeText(size: number): string {
  return `${(size / 1_048_576).toFixed(1)} MB`;
}

export function callStartText(callStartedAt: number): string {
  return new Date(callStartedAt).toLocaleString('en-GB', {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function timeLeftText(entry: UploadProgressEntry, now: number): string {
  const s = (now - entry.startTime) / 1000;
  if (s < 1 || entry.bytesUploaded === 0) return 'Calculating...';
  const rate = entry.bytesUploaded / s;
  const n = Math.ceil((entry.totalBytes - entry.bytesUploaded) / rate);
  if (n < 60) return `${n}s remaining`;
  if (n < 3600) return `${Math.floor(n / 60)}m ${n % 60}s remaining`;
  return `${Math.floor(n / 3600)}h ${Math.floor((n % 3600) / 60)}m remaining`;
}

export const PROGRESS_THROTTLE_MS = 500;
// The time left is a figure of the clock too: it is reckoned again at least this often.
export const TIME_LEFT_REFRESH_MS = 1000;
