// A single-page application: every route renders in the web view, none on a server.
export const ssr = false;
export const prerender = false;
