import { describe, expect, it, vi } from 'vitest';
import { freshPage, settle } from './fake-bridge';

async function load(mode = 'prd') {
  vi.stubEnv('ZENTRI_MODE', mode);
  const bridge = await freshPage();
  const { logger, sendLog } = await import('$lib/logger');
  return { bridge, logger, sendLog };
}

describe('error serialisation', () => {
  it.each([
    [5, { error: '5' }],
    [null, { error: 'null' }],
    [undefined, { error: 'undefined' }],
    ['', { error: '' }],
    ['disk full', 'disk full'],
    [{ code: 'X', fn: () => 1 }, { code: 'X' }],
    [{}, { error: '[object Object]' }],
  ])('%j', async (value, expected) => {
    const { logger } = await load();
    expect(logger.serializeError(value)).toEqual(expected);
  });

  it('keeps name, message, stack and own fields of an error, but no functions', async () => {
    const { logger } = await load();
    const error = Object.assign(new Error('gone'), { code: 'E1', retry: () => {}, message2: 'x' });
    expect(logger.serializeError(error)).toEqual({
      name: 'Error',
      message: 'gone',
      stack: error.stack,
      code: 'E1',
      message2: 'x',
    });
  });
});

describe('remote sanitising', () => {
  it('redacts sensitive keys, summarises the error and never sends the stack', async () => {
    const { bridge, logger } = await load();
    const meta = { refresh_token: 'r', sessionId: 's', apiKey: 'k', 'API-KEY': 'k', tokenish: 1, user: 'u' };
    logger.error('Auth', 'Token refresh failed', Object.assign(new Error('boom'), { status: 401 }), meta);
    await settle();
    expect(bridge.logs()).toEqual([
      [
        '[Auth] Token refresh failed',
        'error',
        {
          refresh_token: '[REDACTED]',
          sessionId: '[REDACTED]',
          apiKey: '[REDACTED]',
          'API-KEY': '[REDACTED]',
          tokenish: '[REDACTED]',
          user: 'u',
          error: { name: 'Error', message: 'boom', status: 401 },
        },
      ],
    ]);
    expect(meta).toHaveProperty('error.stack');
  });

  it('cuts nesting at two levels and lists and objects at 20 entries', async () => {
    const { logger } = await load();
    const wide = Object.fromEntries(Array.from({ length: 25 }, (_, i) => [`k${i}`, i]));
    const sanitized = logger.sanitizeRemoteErrorMetadata({
      ...wide,
    });
    expect(Object.keys(sanitized)).toHaveLength(20);
    expect(
      logger.sanitizeRemoteErrorMetadata({
        deep: { a: { b: { c: 1 }, n: 7, s: 'x', list: [1] } },
        list: Array.from({ length: 30 }, (_, i) => i),
        when: new Date(0),
      }),
    ).toEqual({
      deep: { a: { b: '[Truncated]', n: 7, s: 'x', list: '[Truncated]' } },
      list: Array.from({ length: 20 }, (_, i) => i),
      when: {},
    });
  });

  it('summarises errors that are not Error objects', async () => {
    const { logger } = await load();
    expect(logger.summarizeErrorForRemote({ code: 'no_logs', message: 'none', other: 1 })).toEqual({
      message: 'none',
      code: 'no_logs',
    });
    expect(logger.summarizeErrorForRemote('plain text')).toEqual({ message: 'plain text' });
    expect(logger.summarizeErrorForRemote({ other: 1 })).toEqual({ message: '[object Object]' });
  });
});

describe('logging', () => {
  it('writes debug lines only in dev mode; other levels always go to console and the native log', async () => {
    const prd = await load('prd');
    prd.logger.debug('Auth', 'hidden');
    prd.logger.info('Auth', 'shown', { a: 1 });
    await settle();
    expect(prd.bridge.logs()).toEqual([['[Auth] shown', 'info', { a: 1 }]]);
    expect(console.info).toHaveBeenCalledWith(expect.stringMatching(/^\[\d{4}-.*Z\] \[GTK\] \[INFO\] \[Auth\] shown$/), { a: 1 });
    expect(console.debug).not.toHaveBeenCalled();

    const dev = await load('dev');
    dev.logger.debug('Auth', 'visible');
    await settle();
    expect(dev.bridge.logs()).toEqual([['[Auth] visible', 'debug', {}]]);
  });

  it('sendLog swallows a refused line and reports it on the console', async () => {
    const { bridge, sendLog } = await load();
    bridge.on('send_logs', () => {
      throw { code: 'invalid_args', message: 'bad level' };
    });
    await expect(sendLog('x', 'bogus')).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith('Logs failed to send:', { code: 'invalid_args', message: 'bad level' });
  });

  it('relays native lines unchanged except "warning", which send_logs calls "warn"', async () => {
    const { bridge } = await load();
    bridge.emit('send-logs', { message: 'only a message' });
    bridge.emit('send-logs', { message: 'normalised', level: 'warning', extra: { file: 'a.wav' } });
    bridge.emit('send-logs', { message: 'kept', level: 'error', extra: null });
    bridge.emit('send-logs', { message: '', level: 'info' });
    bridge.emit('send-logs', 'not an object');
    await settle();
    expect(bridge.logs()).toEqual([
      ['only a message', 'info', {}],
      ['normalised', 'warn', { file: 'a.wav' }],
      ['kept', 'error', null],
    ]);
  });
});
