// The UI's lint: a few rules that catch real faults, and the one-way rule of
// its folders. Imports run downwards only: app, then pages, then cards and
// dialogs, then the shared shell/, then updates/, then the ground (core,
// i18n, format, the vocabulary, the build settings and the assets). A
// module never imports from a layer above its own.
import js from '@eslint/js';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

// Top first; each entry is a path under src/ (a folder or a module).
const layers = [
  ['app', 'main.tsx'],
  ['pages'],
  ['cards', 'dialogs'],
  ['shell'],
  ['updates'],
  ['core', 'i18n', 'format', 'vocabulary.ts', 'build-settings.ts', 'assets'],
];

const src = (path) => `./src/${path}`;
const zones = layers.slice(1).flatMap((targets, i) => {
  const above = layers.slice(0, i + 1).flat();
  return targets.map((target) => ({
    target: src(target),
    from: above.map(src),
    message: `src/${target} is below ${above.join(', ')}: import downwards only.`,
  }));
});

export default tseslint.config(
  { ignores: ['node_modules/', 'dist/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'import-x': importX, 'react-hooks': reactHooks },
    settings: {
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.json'] })],
    },
    rules: {
      'import-x/no-restricted-paths': ['error', { zones }],
      // The page's policy forbids it; a test asks for it only to see it refused.
      'no-eval': 'error',
      'react-hooks/rules-of-hooks': 'error',
      // Warns only: it also takes counters kept in refs, read in a cleanup
      // on purpose, for DOM refs.
      'react-hooks/exhaustive-deps': 'warn',
      // Answers and fixtures are loosely typed JSON in many places.
      '@typescript-eslint/no-explicit-any': 'off',
      // A failed URL parse is rethrown as a plain error on purpose.
      'preserve-caught-error': 'off',
    },
  },
  {
    // The tests hold numbers past double precision on purpose (the reader's limits).
    files: ['tests/**/*.ts'],
    rules: { 'no-loss-of-precision': 'off' },
  },
  {
    // Scripts the tests run inside the page: its globals, and functions the
    // test calls by name.
    files: ['tests/browser/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: Object.fromEntries(
        ['window', 'document', 'performance', 'getComputedStyle', 'innerWidth', 'innerHeight', 'MutationObserver', 'NodeFilter', 'console'].map((name) => [
          name,
          'readonly',
        ]),
      ),
    },
    rules: { '@typescript-eslint/no-unused-vars': 'off' },
  },
);
