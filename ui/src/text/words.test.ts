// The player's words are written once: no sentence appears under two names.

import { describe, expect, it } from 'vitest';
import * as words from './words.ts';

const isBold = (part: unknown): part is { bold: string } =>
  typeof part === 'object' && part !== null && 'bold' in part;

/** Every text under `value` with the path it sits at; a line with bold parts counts as one text. */
function texts(value: unknown, path: string): [string, string][] {
  if (typeof value === 'string') return [[path, value]];
  if (Array.isArray(value) && value.some(isBold)) {
    return [[path, value.map((part) => (isBold(part) ? part.bold : String(part))).join('')]];
  }
  if (value === null || typeof value !== 'object') return [];
  return Object.entries(value).flatMap(([key, inner]) => texts(inner, `${path}.${key}`));
}

describe('the player’s words', () => {
  it('hold each sentence once', () => {
    const seen = new Map<string, string[]>();
    for (const [path, text] of texts(words, 'words')) {
      // Single words ("Build", "Glow", "you") name different things on different surfaces.
      if (!text.trim().includes(' ')) continue;
      seen.set(text, [...(seen.get(text) ?? []), path]);
    }
    const twice = [...seen].filter(([, paths]) => paths.length > 1);
    expect(twice).toEqual([]);
  });
});
