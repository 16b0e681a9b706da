import { afterEach, beforeEach, vi } from 'vitest';

vi.mock('$lib/navigation', () => ({ navigate: vi.fn(async () => {}), currentPath: vi.fn(() => '/') }));

beforeEach(() => {
  // The page's console lines are part of the behaviour under test, not test output.
  for (const level of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllEnvs();
});
