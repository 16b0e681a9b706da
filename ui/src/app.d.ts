// See https://svelte.dev/docs/kit/types#app.d.ts
import type { NativeBridge } from '$lib/bridge';

declare global {
  namespace App {}
  // The desktop shell's script interface, injected before the page's own scripts run.
  var __ORVEL__: NativeBridge | undefined;

  interface ImportMetaEnv {
    readonly ZENTRI_API_URL?: string;
    readonly AUTH0_DOMAIN?: string;
    readonly AUTH0_CLIENT_ID?: string;
    readonly AUTH0_AUDIENCE?: string;
    readonly AUTH0_CLAIMS_URL?: string;
    readonly ZENTRI_SUPPORT_EMAIL?: string;
    readonly ZENTRI_MODE?: string;
  }
}

export {};
