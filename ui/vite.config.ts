/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'

// The build is carried inside the program: one script and one stylesheet under
// /assets/ with a content hash in their names, nothing loaded from elsewhere
// (the pages' Content-Security-Policy allows only this server, plus the hash of
// the one small inline script in index.html that sets the theme before the
// first drawing).
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    // Fonts stay files of their own, so the Bengali one loads only when
    // Bengali text shows.
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'jsdom',
    setupFiles: ['src/test-setup.ts'],
    // The tests read local days as the archive's owner does.
    env: { TZ: 'Asia/Dhaka' },
    // No test waits on a clock; the limit only catches one that hangs, so a
    // busy machine must not trip it.
    testTimeout: 60_000,
  },
})
