/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// Relative addresses keep the app working under any base path; the module preload polyfill is an inline
// script, which the served policy (script-src 'self') blocks.
export default defineConfig({
  base: './',
  build: { outDir: 'dist', emptyOutDir: true, modulePreload: false },
  test: { environment: 'happy-dom', include: ['test/**/*.test.{ts,tsx}'] },
});
