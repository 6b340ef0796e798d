import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { SplitSearch } from './powSplit.ts';
import type { PoWSolution } from './powSearch.ts';

const solutionAt = (nonce: bigint) => ({ nonce }) as PoWSolution;

describe('a search split across searchers', () => {
  it('always answers with the first solution from nonce 0 upward, and only once it is certain', () => {
    fc.assert(
      fc.property(
        fc.integer({ min: 1, max: 4 }),
        fc.uniqueArray(fc.integer({ min: 0, max: 60 }), { minLength: 1, maxLength: 6 }),
        fc.array(fc.nat(), { minLength: 300, maxLength: 300 }),
        (searchers, solutions, schedule) => {
          const wins = new Set(solutions.map(BigInt));
          const first = solutions.reduce((a, b) => Math.min(a, b));
          const split = new SplitSearch(searchers);
          const next = Array.from({ length: searchers }, (_, k) => BigInt(split.lane(k).first));
          const attempts = Array.from({ length: searchers }, () => 0);
          const running = new Set(Array.from({ length: searchers }, (_, k) => k));
          const checked = new Set<bigint>();
          // Searchers run at any relative speed: the schedule picks who hashes next.
          for (const pick of schedule) {
            if (running.size === 0) break;
            const k = [...running][pick % running.size]!;
            const nonce = next[k]!;
            checked.add(nonce);
            attempts[k] = attempts[k]! + 1;
            next[k] = nonce + BigInt(searchers);
            if (wins.has(nonce)) {
              split.found(k, solutionAt(nonce));
              running.delete(k);
            } else {
              split.progress(k, attempts[k]!);
            }
            const answer = split.answer();
            const certain = Array.from({ length: first }, (_, n) => checked.has(BigInt(n))).every(Boolean);
            if (answer === undefined) {
              expect(certain && checked.has(BigInt(first))).toBe(false);
            } else {
              expect(answer.nonce).toBe(BigInt(first));
              expect(certain).toBe(true);
              return;
            }
          }
        },
      ),
      { numRuns: 300 },
    );
  });

  it("counts every searcher's attempts, the finder's solution included", () => {
    const split = new SplitSearch(2);
    split.progress(0, 3);
    split.progress(0, 2); // a late, older report changes nothing
    split.found(1, solutionAt(7n)); // nonces 1, 3, 5, 7
    split.progress(1, 9); // nor does a report after the solution
    expect(split.totalAttempts).toBe(7);
    expect(split.answer()).toBeUndefined();
  });

  it.each([0, -1, 1.5])('refuses %s searchers', (searchers) => {
    expect(() => new SplitSearch(searchers)).toThrow(RangeError);
  });
});
