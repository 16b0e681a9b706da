import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { freshPage, settle, type FakeBridge } from './fake-bridge';
import { currentPath, navigate } from '$lib/navigation';

const NOW = 1_800_000_000_000;
const inSeconds = (s: number) => Math.floor(NOW / 1000) + s;
const user = { id: 'auth0|1', email: 'a@example.com' };

let bridge: FakeBridge;

async function load() {
  bridge = await freshPage();
  const auth = await import('$lib/stores/auth.svelte');
  return auth;
}

const refreshes = () => bridge.commands('refresh_access_token').length;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

describe('restore at start', () => {
  it('without a stored session ends signed out, without an error', async () => {
    const { authStore } = await load();
    await authStore.initializeAuth();
    expect(authStore.state).toMatchObject({ loading: false, isAuthenticated: false, error: null });
  });

  it('a failed read shows INIT_ERROR', async () => {
    const { authStore } = await load();
    bridge.on('get_session', () => {
      throw 'keyring locked';
    });
    await authStore.initializeAuth();
    expect(authStore.state).toMatchObject({ loading: false, isAuthenticated: false, error: { code: 'INIT_ERROR' } });
  });

  it('a token expiring in 10 minutes is refreshed 5 minutes from now', async () => {
    const { authStore } = await load();
    bridge.on('get_session', () => ({ user, expiresAt: inSeconds(600), issuedAt: inSeconds(-3000) }));
    bridge.on('refresh_access_token', () => ({ expiresAt: inSeconds(4000), issuedAt: inSeconds(300) }));
    await authStore.initializeAuth();
    expect(authStore.state).toMatchObject({ loading: false, isAuthenticated: true, user });
    await vi.advanceTimersByTimeAsync(300_000 - 1);
    expect(refreshes()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(refreshes()).toBe(1);
    expect(authStore.state.expiresAt).toBe(inSeconds(4000));
  });

  it('a token expiring in 2 minutes is refreshed at once', async () => {
    const { authStore } = await load();
    bridge.on('get_session', () => ({ user, expiresAt: inSeconds(120), issuedAt: 0 }));
    bridge.on('refresh_access_token', () => ({ expiresAt: inSeconds(3600), issuedAt: 0 }));
    await authStore.initializeAuth();
    expect(refreshes()).toBe(1);
  });

  it('an expired token whose refresh succeeds is restored signed in', async () => {
    vi.stubEnv('ZENTRI_MODE', 'prd');
    const { authStore } = await load();
    bridge.on('get_session', () => ({ user, expiresAt: inSeconds(-10), issuedAt: 0 }));
    bridge.on('refresh_access_token', () => ({ expiresAt: inSeconds(3600), issuedAt: inSeconds(0) }));
    await authStore.initializeAuth();
    expect(authStore.state).toMatchObject({ loading: false, isAuthenticated: true, expiresAt: inSeconds(3600) });
    expect(bridge.logs()).toContainEqual(['[Auth] Session restored via token refresh', 'info', {}]);
  });
});

describe('refresh', () => {
  it('a definitive failure is retried once 30 s later, then the session ends', async () => {
    const { authStore } = await load();
    bridge.on('get_session', () => ({ user, expiresAt: inSeconds(-10), issuedAt: 0 }));
    bridge.on('refresh_access_token', () => {
      throw 'invalid_grant: No refresh token stored';
    });
    await authStore.initializeAuth();
    expect(refreshes()).toBe(1);
    expect(authStore.state.isAuthenticated).toBe(true);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(refreshes()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(refreshes()).toBe(2);
    expect(authStore.state).toMatchObject({ isAuthenticated: false, user: null, error: { code: 'TOKEN_EXPIRED' } });
    expect(navigate).toHaveBeenCalledWith('/login');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(refreshes()).toBe(2);
  });

  it.each([
    ['expired', -10],
    ['inside the threshold, not yet expired', 240],
  ])('a network error keeps the session and retries every 30 s (%s)', async (_, expiresIn) => {
    const { authStore } = await load();
    bridge.on('get_session', () => ({ user, expiresAt: inSeconds(expiresIn), issuedAt: 0 }));
    bridge.on('refresh_access_token', () => {
      throw 'error sending request: connection refused';
    });
    await authStore.initializeAuth();
    expect(refreshes()).toBe(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(refreshes()).toBe(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(refreshes()).toBe(3);
    expect(authStore.state.isAuthenticated).toBe(true);

    bridge.on('refresh_access_token', () => ({ expiresAt: inSeconds(7200), issuedAt: 0 }));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(refreshes()).toBe(4);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(refreshes()).toBe(4);
  });

  it('concurrent refreshes share one call; a sign-out meanwhile drops the result', async () => {
    const { authStore, isDefinitiveRefreshError } = await load();
    bridge.on('get_session', () => ({ user, expiresAt: inSeconds(3600), issuedAt: 0 }));
    let answer: (value: unknown) => void = () => {};
    bridge.on('refresh_access_token', () => new Promise((resolve) => (answer = resolve)));
    await authStore.initializeAuth();
    const first = authStore.refreshToken();
    const second = authStore.refreshToken();
    await settle();
    expect(refreshes()).toBe(1);
    await authStore.logout(false);
    answer({ user, expiresAt: inSeconds(9999), issuedAt: 0 });
    await Promise.all([first, second]);
    expect(authStore.state).toMatchObject({ isAuthenticated: false, expiresAt: null });

    expect(
      ['Invalid refresh token', 'invalid_grant', 'token revoked', 'HTTP 401 Unauthorized', 'consent_required', 'invalidtoken'].map(
        isDefinitiveRefreshError,
      ),
    ).toEqual([true, true, true, true, true, false]);
    expect(isDefinitiveRefreshError({ message: 'Network timeout' })).toBe(false);
  });

  it('resume refreshes when no refresh happened yet, and does nothing signed out', async () => {
    const { authStore } = await load();
    await authStore.onAppResume();
    expect(refreshes()).toBe(0);
    bridge.on('get_session', () => ({ user, expiresAt: inSeconds(3600), issuedAt: 0 }));
    bridge.on('refresh_access_token', () => ({ expiresAt: inSeconds(3600), issuedAt: 0 }));
    await authStore.initializeAuth();
    await authStore.onAppResume();
    expect(refreshes()).toBe(1);
    await vi.advanceTimersByTimeAsync(60_000);
    await authStore.onAppResume();
    expect(refreshes()).toBe(1);
  });
});

describe('sign-in', () => {
  it('signs in, schedules the refresh and leaves the sign-in screen', async () => {
    const { authStore } = await load();
    vi.mocked(currentPath).mockReturnValue('/login');
    bridge.on('login', () => ({ user, expiresAt: inSeconds(3600), issuedAt: 0 }));
    bridge.on('get_login_system_profile', () => ({ cpu: 'c', memory: 'm', gpu: 'g' }));
    await authStore.login();
    expect(authStore.state).toMatchObject({ isAuthenticated: true, loggingIn: false, error: null, user });
    expect(bridge.commands('login')[0].args).toEqual({ forcePrompt: false });
    expect(navigate).toHaveBeenCalledWith('/');
    await settle();
    expect(bridge.logs()).toContainEqual(['[Auth] Captured login system profile', 'info', { cpu: 'c', memory: 'm', gpu: 'g' }]);
  });

  it('a second attempt within 5 s is rate limited, with the seconds left rounded up', async () => {
    const { authStore } = await load();
    bridge.on('login', () => {
      throw 'Login cancelled';
    });
    await authStore.login();
    expect(authStore.state).toMatchObject({ loggingIn: false, error: null });
    await vi.advanceTimersByTimeAsync(2200);
    await authStore.login();
    expect(authStore.state.error).toEqual({
      code: 'RATE_LIMITED',
      level: 'warn',
      message: 'Too many login attempts. Please wait 3s before trying again.',
    });
    expect(bridge.commands('login')).toHaveLength(1);
  });

  it.each([
    ['an unexpected failure', () => { throw 'exchange failed'; }, 'LOGIN_ERROR'],
    ['an answer without a user id', () => ({ user: { id: '' }, expiresAt: 1, issuedAt: 0 }), 'INVALID_TOKEN'],
    ['a cancelled sign-in given as an object', () => { throw { message: 'Login cancelled' }; }, null],
  ])('%s', async (_, answer, code) => {
    const { authStore } = await load();
    bridge.on('login', answer);
    await authStore.login();
    expect(authStore.state.loggingIn).toBe(false);
    expect(authStore.state.isAuthenticated).toBe(false);
    expect(authStore.state.error?.code ?? null).toBe(code);
  });

  it('times out after 120 s and cancels the waiting sign-in', async () => {
    const { authStore } = await load();
    bridge.on('login', () => new Promise(() => {}));
    const pending = authStore.login();
    await vi.advanceTimersByTimeAsync(119_999);
    expect(authStore.state.loggingIn).toBe(true);
    expect(bridge.commands('cancel_login')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await pending;
    expect(bridge.commands('cancel_login')).toHaveLength(1);
    expect(authStore.state).toMatchObject({ loggingIn: false, error: { code: 'LOGIN_TIMEOUT' } });
  });

  it('after a sign-out the next sign-in asks for a fresh prompt until one succeeds', async () => {
    const { authStore } = await load();
    bridge.on('revoke_refresh_token', () => {
      throw 'offline';
    });
    bridge.on('login', () => ({ user, expiresAt: inSeconds(3600), issuedAt: 0 }));
    await authStore.logout();
    expect(navigate).toHaveBeenCalledWith('/login');
    expect(bridge.commands('session_delete')).toHaveLength(1);
    await authStore.login();
    await vi.advanceTimersByTimeAsync(5000);
    await authStore.login();
    expect(bridge.commands('login').map((c) => c.args.forcePrompt)).toEqual([true, false]);
  });
});

describe('the ways to the sign-in screen', () => {
  // The sign-in screen has no recorder: reached during a recording, Stop would be out of reach.
  type Auth = Awaited<ReturnType<typeof load>>;
  it.each([
    ['Log Out', (auth: Auth) => auth.authStore.logout(), 'LOGOUT_REFUSED', ['revoke_refresh_token', 'session_delete']],
    ['Back to login', (auth: Auth) => auth.authStore.backToLogin(), 'BACK_TO_LOGIN_REFUSED', []],
  ] as const)('%s is refused with a notice while a recording runs, and goes when none does', async (_, go, notice, commands) => {
    const auth = await load();
    const { toastStore } = await import('$lib/stores/toast');
    const notices = () => get(toastStore).map(({ message, level }) => ({ message, level }));
    vi.mocked(navigate).mockClear();
    let recording = true;
    auth.authStore.setRecordingCheck(() => recording);

    await go(auth);
    expect(notices()).toEqual([{ message: auth[notice], level: 'info' }]);
    expect(navigate).not.toHaveBeenCalled();
    expect(bridge.calls).toEqual([]);

    recording = false;
    await go(auth);
    expect(navigate).toHaveBeenCalledWith('/login');
    expect(bridge.calls.map((call) => call.command)).toEqual(commands);
    expect(notices()).toHaveLength(1);
  });
});
