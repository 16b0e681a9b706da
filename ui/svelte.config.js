import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The native build points these into its own build folder, so several builds of one source
// tree never share an output.
const out = process.env.ORVEL_UI_OUT ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    // Routes such as /recordings are answered with the fallback page: asset paths must be absolute.
    paths: { relative: false },
  },
};
