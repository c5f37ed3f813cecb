import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { loadBuildSettings } from './build-settings';

export default defineConfig({
  plugins: [react()],
  define: {
    __ORTAVI_BUILD_SETTINGS__: JSON.stringify(loadBuildSettings()),
  },
  base: '/',
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: process.env.ORTAVI_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    // The shell's asset table expects one script, one stylesheet, hashed images.
    cssCodeSplit: false,
    // Every image is an asset of its own; only an import asking ?inline is a data: URL.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/[name]-[hash].js',
        // The one stylesheet is named after the entry, like the script.
        assetFileNames: (a) => (a.names.some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]'),
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
