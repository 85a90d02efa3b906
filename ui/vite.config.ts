/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// Relative addresses keep the app working under any base path; the module preload polyfill is an inline
// script, which the served policy (script-src 'self') blocks. Fonts are never inlined as data: addresses,
// which the policy does not allow for fonts: every subset is a file of its own.
// The texts that name the machine say "this Mac" only in a build made on one (src/machine.js).
export default defineConfig({
  base: './',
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
