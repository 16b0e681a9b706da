import { describe, expect, it, vi } from 'vitest';

const valid = {
  ZENTRI_API_URL: 'https://app.example.com/api',
  AUTH0_DOMAIN: 'id.example.com',
  AUTH0_CLIENT_ID: 'abc',
  AUTH0_AUDIENCE: 'https://app.example.com/api/',
  AUTH0_CLAIMS_URL: 'https://app.example.com/claims',
  ZENTRI_MODE: 'prd',
};

async function load(settings: Record<string, string>) {
  vi.resetModules();
  for (const [key, value] of Object.entries(settings)) vi.stubEnv(key, value);
  return import('$lib/config');
}

describe('validateBuildConfig', () => {
  it('accepts valid settings, defaults the mode to prd and keeps the result', async () => {
    const config = await load({ ...valid, ZENTRI_MODE: '' });
    expect(config.validateBuildConfig().ZENTRI_MODE).toBe('prd');
    vi.stubEnv('ZENTRI_API_URL', 'broken');
    expect(() => config.validateBuildConfig()).not.toThrow();
    expect(config.isDevMode()).toBe(false);
  });

  it('lists every failed setting with its message, and checks again after a failure', async () => {
    const config = await load({ ...valid, ZENTRI_API_URL: 'not a url', AUTH0_DOMAIN: '', AUTH0_CLAIMS_URL: 'x', ZENTRI_MODE: 'qa' });
    let message = '';
    try {
      config.validateBuildConfig();
    } catch (error) {
      message = (error as Error).message;
    }
    expect(message).toMatch(
      /^Environment validation failed:\n {2}ZENTRI_API_URL: ZENTRI_API_URL must be a valid URL\n {2}AUTH0_DOMAIN: AUTH0_DOMAIN is required\n {2}AUTH0_CLAIMS_URL: AUTH0_CLAIMS_URL must be a valid URL\n {2}ZENTRI_MODE: [^\n]+\n\nPlease check your \.env file and ensure all required variables are set\.\nSee \.env\.example for reference\.$/,
    );
    expect(console.error).toHaveBeenCalledWith('❌ Environment Validation Failed:', expect.any(Error));

    for (const [key, value] of Object.entries(valid)) vi.stubEnv(key, value);
    expect(() => config.validateBuildConfig()).not.toThrow();
  });

  it('switches dev mode on for "dev" only', async () => {
    expect((await load({ ...valid, ZENTRI_MODE: 'dev' })).isDevMode()).toBe(true);
    expect((await load({ ...valid, ZENTRI_MODE: 'stg' })).isDevMode()).toBe(false);
  });
});
