// Debian's Chromium as the browser tests and bench/page.mjs start it: no sandbox (it runs as
// root there), no GPU, and none of the browser's own traffic (updates, sync, first-run pages).
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
