// The interface's view of the signed-in session. The native side owns the tokens; this store
// holds the user and the token's times, keeps the token fresh with one timer and runs sign-in.
import { errorText, invoke } from '$lib/bridge';
import { logger } from '$lib/logger';
import { currentPath, navigate } from '$lib/navigation';
import { toastStore } from '$lib/stores/toast';

export const LOGIN_COOLDOWN_MS = 5000;
export const LOGIN_TIMEOUT_MS = 120000;
export const TOKEN_REFRESH_INTERVAL_MS = 3600000;
export const TOKEN_REFRESH_THRESHOLD_MS = 300000;
export const REFRESH_COOLDOWN_MS = 30000;

const CONTEXT = 'Auth';

export interface User {
  id: string;
  email?: string | null;
  name?: string | null;
  [field: string]: unknown;
}

export interface AuthSession {
  user?: User | null;
  expiresAt: number | null;
  issuedAt: number | null;
}

export interface AuthError {
  code: string;
  level: 'error' | 'warn';
  message: string;
}

export interface AuthState {
  isAuthenticated: boolean;
  loading: boolean;
  loggingIn: boolean;
  error: AuthError | null;
  user: User | null;
  expiresAt: number | null;
  issuedAt: number | null;
}

export const AUTH_ERRORS = {
  INIT_ERROR: { code: 'INIT_ERROR', level: 'error', message: 'Failed to load your session. Please try logging in again.' },
  TOKEN_EXPIRED: {
    code: 'TOKEN_EXPIRED',
    level: 'warn',
    message: 'Your session could not be verified. Please check your connection and sign in again.',
  },
  LOGIN_TIMEOUT: { code: 'LOGIN_TIMEOUT', level: 'warn', message: 'Login timed out. Please try again.' },
  LOGIN_ERROR: { code: 'LOGIN_ERROR', level: 'error', message: 'Login failed. Please try again.' },
  INVALID_TOKEN: {
    code: 'INVALID_TOKEN',
    level: 'error',
    message: 'Login failed: could not read user information from token.',
  },
  SESSION_EXPIRED: { code: 'SESSION_EXPIRED', level: 'warn', message: 'Your session expired. Please sign in again to continue.' },
} as const satisfies Record<string, AuthError>;

export const LOGOUT_REFUSED =
  'Prevented logout while a recording is in progress. Please stop the recording before logging out.';
export const BACK_TO_LOGIN_REFUSED =
  'Prevented going back to login while a recording is in progress. Please stop the recording first.';

function rateLimited(seconds: number): AuthError {
  return {
    code: 'RATE_LIMITED',
    level: 'warn',
    message: `Too many login attempts. Please wait ${seconds}s before trying again.`,
  };
}

// A refresh failure that another attempt cannot cure.
export class AuthRefreshError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'AuthRefreshError';
  }
}

const DEFINITIVE = /invalid.+token|invalid_grant|revoked|unauthorized|forbidden|consent_required|login_required|interaction_required/is;

export function isDefinitiveRefreshError(error: unknown): boolean {
  return DEFINITIVE.test(errorText(error));
}

const LEGACY_STORAGE_KEYS = ['auth0_token', 'auth0_refresh_token', 'code_verifier', 'auth0_state'];

const state = $state<AuthState>({
  isAuthenticated: false,
  loading: true,
  loggingIn: false,
  error: null,
  user: null,
  expiresAt: null,
  issuedAt: null,
});

let refreshTimer: ReturnType<typeof setTimeout> | null = null;
let refreshInFlight: Promise<void> | null = null;
let lastRefreshAttempt = 0;
let lastRefreshSuccess = 0;
let definitiveFailures = 0;
let lastLoginAttempt = 0;
let forcePrompt = false;
// Whether a recording runs; the recording store, which reads this one, tells it how to know.
let recordingInProgress: () => boolean = () => false;

const seconds = (ms: number) => `${Math.round(ms / 1000)}s`;

function isTokenExpired(): boolean {
  return state.expiresAt === null || state.expiresAt <= Math.floor(Date.now() / 1000);
}

function msUntilThreshold(): number | null {
  return state.expiresAt === null ? null : state.expiresAt * 1000 - Date.now() - TOKEN_REFRESH_THRESHOLD_MS;
}

function clearRefreshTimer(): void {
  if (refreshTimer !== null) clearTimeout(refreshTimer);
  refreshTimer = null;
}

function armRefreshTimer(delay: number, run: () => void): void {
  clearRefreshTimer();
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    run();
  }, delay);
}

function copySession(session: AuthSession): void {
  state.expiresAt = session.expiresAt;
  state.issuedAt = session.issuedAt;
}

function scheduleRefresh(): void {
  clearRefreshTimer();
  if (state.expiresAt === null) return;
  const remaining = state.expiresAt * 1000 - Date.now();
  const delay = remaining - TOKEN_REFRESH_THRESHOLD_MS;
  if (delay <= 0) {
    logger.warn(CONTEXT, 'Token already expired or within refresh threshold', { remainingMs: seconds(remaining) });
    void refreshToken().finally(() => {
      // Inside the threshold, an attempt that left the token as it was (failed, or skipped by the
      // cooldown) is tried again after the cooldown: nothing else would wake the loop.
      const left = msUntilThreshold();
      if (state.isAuthenticated && left !== null && left <= 0) armRefreshTimer(REFRESH_COOLDOWN_MS, scheduleRefresh);
    });
    return;
  }
  logger.debug(CONTEXT, 'Scheduled token refresh/expiry', {
    tokenExpiresIn: `${Math.floor(remaining / 1000)}s`,
    refreshIn: `${Math.floor(delay / 1000)}s`,
  });
  armRefreshTimer(delay, () => void refreshToken());
}

function refreshToken(): Promise<void> {
  if (refreshInFlight) {
    logger.info(CONTEXT, 'Token refresh already in progress, waiting for result');
    return refreshInFlight;
  }
  const sinceLast = Date.now() - lastRefreshAttempt;
  if (lastRefreshAttempt > 0 && sinceLast < REFRESH_COOLDOWN_MS) {
    logger.warn(CONTEXT, 'Token refresh rate limited', {
      cooldownRemaining: `${Math.ceil((REFRESH_COOLDOWN_MS - sinceLast) / 1000)}s`,
    });
    return Promise.resolve();
  }
  lastRefreshAttempt = Date.now();
  const attempt = attemptRefresh().finally(() => {
    refreshInFlight = null;
  });
  refreshInFlight = attempt;
  return attempt;
}

async function attemptRefresh(): Promise<void> {
  logger.debug(CONTEXT, 'Refreshing access token');
  let session: AuthSession;
  try {
    try {
      session = await invoke<AuthSession>('refresh_access_token');
    } catch (error) {
      throw isDefinitiveRefreshError(error) ? new AuthRefreshError(errorText(error)) : error;
    }
  } catch (error) {
    refreshFailed(error);
    return;
  }
  if (!state.isAuthenticated) {
    logger.info(CONTEXT, 'Logout occurred during refresh, discarding result');
    return;
  }
  copySession(session);
  if (session.user) state.user = session.user;
  lastRefreshSuccess = Date.now();
  definitiveFailures = 0;
  logger.debug(CONTEXT, 'Token refreshed successfully');
  scheduleRefresh();
}

function refreshFailed(error: unknown): void {
  logger.error(CONTEXT, 'Token refresh failed', error);
  if (error instanceof AuthRefreshError) {
    if (definitiveFailures === 0) {
      definitiveFailures = 1;
      logger.warn(CONTEXT, 'Definitive refresh error, retrying once before logout', { attempt: 1 });
      scheduleRefresh();
    } else {
      definitiveFailures = 0;
      void expireSession();
    }
    return;
  }
  if (state.isAuthenticated) {
    logger.info(CONTEXT, 'Rescheduling token check after transient refresh error');
    scheduleRefresh();
  }
}

async function expireSession(): Promise<void> {
  logger.warn(CONTEXT, 'Token expired, clearing session');
  clearRefreshTimer();
  if (recordingInProgress()) {
    await endSessionDuringRecording();
    return;
  }
  state.isAuthenticated = false;
  state.loading = false;
  state.expiresAt = null;
  state.issuedAt = null;
  state.user = null;
  state.error = AUTH_ERRORS.TOKEN_EXPIRED;
  await navigate('/login');
}

async function initializeAuth(): Promise<void> {
  logger.debug(CONTEXT, 'Initializing');
  state.loading = true;
  for (const key of LEGACY_STORAGE_KEYS) globalThis.localStorage?.removeItem(key);
  try {
    const session = await invoke<AuthSession | null>('get_session');
    if (session) {
      copySession(session);
      state.user = session.user ?? null;
      state.isAuthenticated = true;
      if (isTokenExpired()) {
        logger.warn(CONTEXT, 'Stored access token is expired, attempting refresh');
        await refreshToken();
        if (state.isAuthenticated) {
          if (!isTokenExpired()) logger.info(CONTEXT, 'Session restored via token refresh');
          state.loading = false;
          return;
        }
      } else {
        logger.debug(CONTEXT, 'Restored session from stored token');
        scheduleRefresh();
        state.loading = false;
        return;
      }
    }
  } catch (error) {
    logger.error(CONTEXT, 'Failed to restore session from storage', error);
    state.error = AUTH_ERRORS.INIT_ERROR;
  }
  state.isAuthenticated = false;
  state.loading = false;
}

const isCancelled = (error: unknown) => error === 'Login cancelled' || errorText(error) === 'Login cancelled';

async function login(force = false): Promise<void> {
  state.error = null;
  const sinceLast = Date.now() - lastLoginAttempt;
  if (lastLoginAttempt > 0 && sinceLast < LOGIN_COOLDOWN_MS) {
    const left = Math.ceil((LOGIN_COOLDOWN_MS - sinceLast) / 1000);
    logger.debug(CONTEXT, 'Login rate limited', { cooldownRemaining: `${left}s` });
    state.error = rateLimited(left);
    return;
  }
  lastLoginAttempt = Date.now();
  state.loggingIn = true;

  const timedOut = Symbol('timed out');
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<typeof timedOut>((resolve) => {
    timer = setTimeout(() => resolve(timedOut), LOGIN_TIMEOUT_MS);
  });
  let session: AuthSession | null;
  try {
    const answer = await Promise.race([invoke<AuthSession | null>('login', { forcePrompt: force || forcePrompt }), deadline]);
    if (answer === timedOut) {
      logger.debug(CONTEXT, 'Login timed out waiting for browser callback');
      await cancelLogin().catch((error) => logger.warn(CONTEXT, 'Failed to cancel login', { reason: errorText(error) }));
      state.error = AUTH_ERRORS.LOGIN_TIMEOUT;
      state.loggingIn = false;
      return;
    }
    session = answer;
  } catch (error) {
    if (isCancelled(error)) {
      logger.info(CONTEXT, 'Login cancelled by user');
    } else {
      logger.error(CONTEXT, 'Login failed with unexpected error', error);
      state.error = AUTH_ERRORS.LOGIN_ERROR;
    }
    state.loggingIn = false;
    return;
  } finally {
    clearTimeout(timer);
  }

  logger.debug(CONTEXT, 'Login successful', { hasUser: Boolean(session?.user), expiresAt: session?.expiresAt });
  const user = session?.user;
  if (!session || !user || typeof user.id !== 'string' || user.id === '') {
    logger.error(CONTEXT, 'Failed to extract user from login token');
    state.loggingIn = false;
    state.error = AUTH_ERRORS.INVALID_TOKEN;
    return;
  }
  copySession(session);
  state.user = user;
  state.isAuthenticated = true;
  state.loggingIn = false;
  forcePrompt = false;
  scheduleRefresh();
  void invoke<Record<string, unknown>>('get_login_system_profile').then(
    (profile) => logger.info(CONTEXT, 'Captured login system profile', { ...profile }),
    (error) => logger.warn(CONTEXT, 'Failed to capture login system profile', { reason: errorText(error) }),
  );
  if (currentPath() === '/login') await navigate('/');
}

async function clearAuth(): Promise<void> {
  clearRefreshTimer();
  state.isAuthenticated = false;
  state.loading = false;
  state.loggingIn = false;
  state.error = null;
  state.user = null;
  state.expiresAt = null;
  state.issuedAt = null;
  await invoke('session_delete');
}

// The sign-in screen has no recorder: reached during a recording, it would leave that recording
// running with no clock and no Stop. Every way there that the user takes asks this first.
function refusedDuringRecording(notice: string): boolean {
  if (!recordingInProgress()) return false;
  toastStore.add(notice, 'info');
  return true;
}

// Signs out, unless a recording runs; false when refused.
async function logout(redirect = true): Promise<boolean> {
  if (refusedDuringRecording(LOGOUT_REFUSED)) return false;
  forcePrompt = true;
  try {
    await invoke('revoke_refresh_token');
  } catch (error) {
    logger.warn(CONTEXT, 'Failed to revoke refresh token', { error });
  }
  await clearAuth();
  if (redirect) await navigate('/login');
  return true;
}

// The offline screen's way to the sign-in screen.
async function backToLogin(): Promise<void> {
  if (refusedDuringRecording(BACK_TO_LOGIN_REFUSED)) return;
  await navigate('/login');
}

// The session ends but the recording goes on, on the offline screen, which keeps it in sight.
async function endSessionDuringRecording(): Promise<void> {
  await clearAuth();
  toastStore.add(
    'Your session expired. The current recording will continue, but you will need to sign in again to upload.',
    'info',
  );
  await navigate('/offline');
}

async function onAppResume(): Promise<void> {
  if (!state.isAuthenticated || state.expiresAt === null) return;
  const stale = lastRefreshSuccess === 0 || Date.now() - lastRefreshSuccess >= TOKEN_REFRESH_INTERVAL_MS;
  if (isTokenExpired() || stale) await refreshToken();
  scheduleRefresh();
}

function setError(error: AuthError | null): void {
  state.error = error;
}

function setRecordingCheck(inProgress: () => boolean): void {
  recordingInProgress = inProgress;
}

export const authStore = {
  state,
  initializeAuth,
  clearAuth,
  refreshToken,
  onAppResume,
  login,
  logout,
  backToLogin,
  setError,
  endSessionDuringRecording,
  setRecordingCheck,
};

// Ends a waiting sign-in; the pending `login` then fails with "Login cancelled".
export async function cancelLogin(): Promise<void> {
  await invoke('cancel_login');
}

export function focusLoginWindow(): void {
  void invoke('focus_login_window').catch(() => {});
}
