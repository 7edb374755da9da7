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
  css: {
    postcss: {
      plugins: [
        {
          // The stylesheet writes the dark palette once, for the dark theme
          // chosen by hand; the automatic theme takes the same colours when
          // the system is set to dark.
          postcssPlugin: 'dark-when-the-system-is',
          Once(sheet, { AtRule }) {
            sheet.walkRules(":root[data-theme='dark']", (rule) => {
              const automatic = new AtRule({ name: 'media', params: '(prefers-color-scheme: dark)' })
              automatic.append(rule.clone({ selector: ':root:not([data-theme])' }))
              rule.after(automatic)
            })
          },
        },
      ],
    },
  },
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
