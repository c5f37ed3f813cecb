import react from '@vitejs/plugin-react';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer, type Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { loadBuildSettings } from './build-settings';

const define = { __ORTAVI_BUILD_SETTINGS__: JSON.stringify(loadBuildSettings()) };
const root = dirname(fileURLToPath(import.meta.url));
const emptyRoot = '<div id="root"></div>';

// The first frame in index.html: the page's own components rendered once at
// build time (react-dom/server), which the script then hydrates.
function firstFrame(): Plugin {
  return {
    name: 'corvana-first-frame',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      async handler(html) {
        if (!html.includes(emptyRoot)) throw new Error('index.html has no empty #root for the first frame');
        const server = await createServer({
          configFile: false,
          root,
          define,
          plugins: [react()],
          logLevel: 'error',
          appType: 'custom',
          server: { middlewareMode: true, hmr: false, ws: false },
          optimizeDeps: { noDiscovery: true, include: [] },
        });
        try {
          const { firstFrameMarkup } = (await server.ssrLoadModule('/src/firstFrame.tsx')) as { firstFrameMarkup: () => string };
          return html.replace(emptyRoot, `<div id="root">${firstFrameMarkup()}</div>`);
        } finally {
          await server.close();
        }
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), firstFrame()],
  define,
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
