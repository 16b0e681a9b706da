// The interface's build settings (deployment values written by the native build) and their check.
import { z } from 'zod';

// The page's policy allows no eval: zod must not even probe for it (a refused probe is a policy
// violation report).
z.config({ jitless: true });

const url = (message: string) => z.url({ error: message });
const required = (message: string) => z.string({ error: message }).min(1, { error: message });

const buildConfigSchema = z.object({
  ZENTRI_API_URL: url('ZENTRI_API_URL must be a valid URL'),
  AUTH0_DOMAIN: required('AUTH0_DOMAIN is required'),
  AUTH0_CLIENT_ID: required('AUTH0_CLIENT_ID is required'),
  AUTH0_AUDIENCE: url('AUTH0_AUDIENCE must be a valid URL'),
  AUTH0_CLAIMS_URL: url('AUTH0_CLAIMS_URL must be a valid URL'),
  ZENTRI_MODE: z.enum(['dev', 'tst', 'prd', 'stg']).default('prd'),
});

export type BuildConfig = z.infer<typeof buildConfigSchema>;

let validated: BuildConfig | null = null;

function settings(): Record<string, unknown> {
  const env = import.meta.env;
  return {
    ZENTRI_API_URL: env.ZENTRI_API_URL,
    AUTH0_DOMAIN: env.AUTH0_DOMAIN,
    AUTH0_CLIENT_ID: env.AUTH0_CLIENT_ID,
    AUTH0_AUDIENCE: env.AUTH0_AUDIENCE,
    AUTH0_CLAIMS_URL: env.AUTH0_CLAIMS_URL,
    ZENTRI_MODE: env.ZENTRI_MODE || undefined,
  };
}

// Checks the build settings once; a failed check is not kept, so a later call checks again.
export function validateBuildConfig(): BuildConfig {
  if (validated) return validated;
  const result = buildConfigSchema.safeParse(settings());
  if (result.success) {
    validated = result.data;
    return validated;
  }
  const failed = new Map<string, string[]>();
  for (const issue of result.error.issues) {
    const key = String(issue.path[0]);
    failed.set(key, [...(failed.get(key) ?? []), issue.message]);
  }
  const lines = [...failed].map(([key, messages]) => `  ${key}: ${messages.join(', ')}`);
  const error = new Error(
    `Environment validation failed:\n${lines.join('\n')}\n\n` +
      'Please check your .env file and ensure all required variables are set.\nSee .env.example for reference.',
  );
  console.error('❌ Environment Validation Failed:', error);
  throw error;
}

export function isDevMode(): boolean {
  return import.meta.env.ZENTRI_MODE === 'dev';
}

// The support address shown on error notices.
export const supportEmail: string = import.meta.env.ZENTRI_SUPPORT_EMAIL ?? '';
