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
);
