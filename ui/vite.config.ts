/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';

// Every text is set in the monospace font: its Latin subset is asked for with the page, not once the first
// drawing has found text in it, so the overview is laid out once with it rather than again when it arrives.
function preloadLatinFont(): Plugin {
  return {
    name: 'preload-latin-font',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const font = Object.keys(ctx.bundle ?? {}).find((f) => /-latin-wght-normal-[^/]*\.woff2$/.test(f));
        if (!font) return [];
        const attrs = { rel: 'preload', href: `./${font}`, as: 'font', type: 'font/woff2', crossorigin: '' };
        return [{ tag: 'link', attrs, injectTo: 'head' }];
      },
    },
  };
}

// Relative addresses keep the app working under any base path; the module preload polyfill is an inline
// script, which the served policy (script-src 'self') blocks. Fonts are never inlined as data: addresses,
// which the policy does not allow for fonts: every subset is a file of its own.
// The texts that name the machine say "this Mac" only in a build made on one (src/machine.js).
export default defineConfig({
  base: './',
  plugins: [preloadLatinFont()],
  define: { __TW_MAC__: JSON.stringify(process.platform === 'darwin') },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    // The pages loaded later are named for what they hold (the settings page's module is settings/page).
    rollupOptions: {
      output: {
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.includes('/src/settings/') ? 'assets/settings-[hash].js' : 'assets/[name]-[hash].js',
      },
    },
    assetsInlineLimit: (file) => (file.endsWith('.woff2') || file.endsWith('.woff') ? false : undefined),
  },
  // Tests that loop over many cases or wait on timers get a limit that holds on a loaded machine.
  test: { environment: 'happy-dom', include: ['test/**/*.test.{ts,tsx}'], testTimeout: 60_000, hookTimeout: 60_000 },
});
