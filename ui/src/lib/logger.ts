// The interface logger: each line goes to the developer console and, through `send_logs`, into
// the native log. Error metadata is sanitised before it leaves the page.
import { invoke, listen, SHELL_NAME } from '$lib/bridge';
import { isDevMode } from '$lib/config';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';
export type Metadata = Record<string, unknown>;

export const REDACTED = '[REDACTED]';
export const TRUNCATED = '[Truncated]';
export const MAX_DEPTH = 2;
export const MAX_ENTRIES = 20;
export const SENSITIVE_KEY =
  /token|secret|password|authorization|cookie|session|refresh_token|id_token|access_token|api[-_]?key/i;

// Forwards one line to the native log; never fails to its caller.
export async function sendLog(message: string, level: string, extra?: unknown): Promise<void> {
  try {
    await invoke('send_logs', { message, level, extra: extra ?? null });
  } catch (error) {
    console.error('Logs failed to send:', error);
  }
}

const isEvent = (value: unknown): value is Event => typeof Event !== 'undefined' && value instanceof Event;

function read(target: object, key: string): { value: unknown } | null {
  try {
    return { value: (target as Record<string, unknown>)[key] };
  } catch {
    return null;
  }
}

export class Logger {
  format(level: LogLevel, context: string, message: string): string {
    return `[${new Date().toISOString()}] [${SHELL_NAME}] [${level.toUpperCase()}] [${context}] ${message}`;
  }

  debug(context: string, message: string, metadata?: Metadata): void {
    if (!isDevMode()) return;
    this.write('debug', context, message, metadata);
  }

  info(context: string, message: string, metadata?: Metadata): void {
    this.write('info', context, message, metadata);
  }

  warn(context: string, message: string, metadata?: Metadata): void {
    this.write('warn', context, message, metadata);
  }

  error(context: string, message: string, error?: unknown, metadata?: Metadata): void {
    const meta: Metadata = metadata ?? {};
    const hasError = error !== undefined;
    if (hasError) meta.error = this.serializeError(error);
    const line = this.format('error', context, message);
    if (hasError && metadata) console.error(line, { error: meta.error, ...meta });
    else if (hasError) console.error(line, meta.error);
    else if (metadata) console.error(line, metadata);
    else console.error(line);
    void sendLog(`[${context}] ${message}`, 'error', this.sanitizeRemoteErrorMetadata(meta));
  }

  private write(level: 'debug' | 'info' | 'warn', context: string, message: string, metadata?: Metadata): void {
    const line = this.format(level, context, message);
    if (metadata) console[level](line, metadata);
    else console[level](line);
    void sendLog(`[${context}] ${message}`, level, metadata ?? {});
  }

  serializeError(value: unknown): unknown {
    if (value instanceof Error) {
      const record: Record<string, unknown> = { name: value.name, message: value.message, stack: value.stack };
      for (const key of Object.keys(value)) {
        const property = read(value, key);
        if (!property || typeof property.value === 'function' || record[key]) continue;
        record[key] = property.value;
      }
      return record;
    }
    try {
      const text = JSON.stringify(value, (_key, item: unknown) =>
        isEvent(item)
          ? { type: item.type, target: item.target?.constructor?.name ?? 'unknown', timeStamp: item.timeStamp }
          : item,
      );
      const result: unknown = JSON.parse(text);
      if (Object.keys(result as object).length === 0) return { error: String(value) };
      return result;
    } catch {
      return { error: String(value) };
    }
  }

  sanitizeRemoteErrorMetadata(metadata: Metadata): Metadata {
    const sanitized: Metadata = {};
    for (const [key, value] of Object.entries(metadata).slice(0, MAX_ENTRIES)) {
      if (SENSITIVE_KEY.test(key)) sanitized[key] = REDACTED;
      else if (key === 'error') sanitized[key] = this.summarizeErrorForRemote(value);
      else sanitized[key] = this.sanitizeRemoteValue(value, 0);
    }
    return sanitized;
  }

  summarizeErrorForRemote(value: unknown): unknown {
    if (value instanceof Error) {
      const summary: Record<string, unknown> = { name: value.name, message: value.message };
      this.copyFields(value, ['code', 'status', 'statusCode'], summary);
      return summary;
    }
    if (value !== null && typeof value === 'object') {
      const summary: Record<string, unknown> = {};
      this.copyFields(value, ['name', 'message', 'code', 'status', 'statusCode'], summary);
      if (Object.keys(summary).length > 0) return summary;
    }
    return { message: String(value) };
  }

  sanitizeRemoteValue(value: unknown, depth = 0): unknown {
    if (value === undefined || value === null) return value;
    if (typeof value === 'boolean' || typeof value === 'number' || typeof value === 'string') return value;
    if (depth >= MAX_DEPTH) return TRUNCATED;
    if (Array.isArray(value)) return value.slice(0, MAX_ENTRIES).map((item) => this.sanitizeRemoteValue(item, depth + 1));
    if (value instanceof Error) return this.summarizeErrorForRemote(value);
    if (isEvent(value)) return { type: value.type, timeStamp: value.timeStamp };
    if (typeof value === 'object') {
      const sanitized: Record<string, unknown> = {};
      for (const key of Object.keys(value).slice(0, MAX_ENTRIES)) {
        if (SENSITIVE_KEY.test(key)) {
          sanitized[key] = REDACTED;
          continue;
        }
        const property = read(value, key);
        if (property) sanitized[key] = this.sanitizeRemoteValue(property.value, depth + 1);
      }
      return sanitized;
    }
    return String(value);
  }

  private copyFields(source: object, keys: string[], into: Record<string, unknown>): void {
    for (const key of keys) {
      if (!(key in source)) continue;
      const property = read(source, key);
      if (property) into[key] = this.sanitizeRemoteValue(property.value, 0);
    }
  }
}

export const logger = new Logger();

interface FrontendLogPayload {
  message?: unknown;
  level?: unknown;
  extra?: unknown;
}

// The native side's own lines ("warning" is its word; `send_logs` takes "warn").
listen<FrontendLogPayload>('send-logs', ({ payload }) => {
  if (payload === null || typeof payload !== 'object') return;
  if (typeof payload.message !== 'string' || payload.message === '') return;
  const given = typeof payload.level === 'string' && payload.level !== '' ? payload.level : 'info';
  void sendLog(payload.message, given === 'warning' ? 'warn' : given, payload.extra === undefined ? {} : payload.extra);
}).catch((error) => console.error('Failed to register the send-logs listener:', error));
