/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// Relative addresses keep the app working under any base path; the module preload polyfill is an inline
// script, which the served policy (script-src 'self') blocks.
// The texts that name the machine say "this Mac" only in a build made on one (src/machine.js).
export default defineConfig({
  base: './',
  define: { __TW_MAC__: JSON.stringify(process.platform === 'darwin') },
  build: { outDir: 'dist', emptyOutDir: true, modulePreload: false },
  test: { environment: 'happy-dom', include: ['test/**/*.test.{ts,tsx}'] },
});
