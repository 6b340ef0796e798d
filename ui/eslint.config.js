import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import globals from 'globals';
import { basename } from 'node:path';

// File names: camelCase (`skarrowEngine.ts`, `pow.worker.ts`, `gameRules.test.ts`),
// or PascalCase for a file named after the class or component it holds
// (`GameController.ts`, `SkarrowMap.tsx`); no dashes or underscores. Written
// here because it is one regular expression over the file name.
const FILE_NAME = /^[a-zA-Z][a-zA-Z0-9]*(\.[a-z][a-zA-Z0-9]*)*\.(ts|tsx|mjs|js)$/;
const fileNames = {
  rules: {
    convention: {
      meta: { type: 'suggestion', schema: [] },
      create(context) {
        return {
          Program(node) {
            const name = basename(context.filename);
            if (!FILE_NAME.test(name)) {
              context.report({
                node,
                message: `file name "${name}": camelCase, or PascalCase after its class or component, without - or _`,
              });
            }
          },
        };
      },
    },
  },
};

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**', 'wasm/out/**', '**/*.d.ts'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser, ...globals.node, ...globals.worker } },
    plugins: { 'react-hooks': reactHooks, 'import-x': importX, 'file-names': fileNames },
    settings: {
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.mjs'] })],
      'import-x/extensions': ['.ts', '.tsx', '.js', '.mjs'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      'import-x/no-cycle': 'error',
      // The chain client (client/) sits under the game (src/): the game imports it, never the reverse.
      'import-x/no-restricted-paths': [
        'error',
        {
          zones: [
            {
              target: './client',
              from: './src',
              message: 'the chain client does not import the game; move what it needs into client/',
            },
          ],
        },
      ],
      'file-names/convention': 'error',
    },
  },
  // Views (.tsx) draw and report gestures; the controller, the descent and every other .ts
  // module hold the model. A model module imports nothing from a view, not even a type: a
  // type the model needs lives in the module that owns it.
  {
    files: ['src/**/*.ts'],
    ignores: ['src/**/*.test.ts', 'src/**/__fixtures__/**'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              group: ['*.tsx'],
              message: 'a model module imports no view: move the type into the module that owns it',
            },
          ],
        },
      ],
    },
  },
  // The rules engine is pure: the same chain data folds to the same state everywhere, so it
  // reads no clock, draws no random number, touches no host object or I/O and never throws.
  {
    files: ['src/engine/**/*.ts'],
    ignores: ['src/engine/**/*.test.ts', 'src/engine/__fixtures__/**'],
    rules: {
      'no-restricted-globals': [
        'error',
        ...[
          'Date',
          'performance',
          'window',
          'document',
          'globalThis',
          'self',
          'navigator',
          'localStorage',
          'fetch',
          'console',
          'setTimeout',
          'setInterval',
          'queueMicrotask',
          'crypto',
          'process',
        ].map((name) => ({ name, message: 'the rules engine is pure: no clock, host object or I/O' })),
      ],
      'no-restricted-properties': [
        'error',
        { object: 'Math', property: 'random', message: 'the rules engine is pure: no randomness' },
      ],
      'no-restricted-syntax': [
        'error',
        {
          selector: 'ThrowStatement',
          message: 'the rules engine never throws: a move that cannot apply is an outcome',
        },
      ],
      'import-x/no-nodejs-modules': 'error',
      'import-x/no-restricted-paths': [
        'error',
        {
          zones: [
            {
              target: './src/engine',
              from: './src',
              except: ['./engine'],
              message: 'the rules engine imports nothing of the game',
            },
            {
              target: './src/engine',
              from: './client',
              message: 'the rules engine imports nothing of the chain client',
            },
          ],
        },
      ],
    },
  },
);
