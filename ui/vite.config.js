import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'

// The build is carried inside the program: one script and one stylesheet under
// /assets/ with a content hash in their names, nothing loaded from elsewhere
// (the pages' Content-Security-Policy allows only this server).
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
  },
})
