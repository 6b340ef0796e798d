// One proof-of-work search split across several searchers without changing its
// answer: searcher k of n tries the nonces k, k + n, k + 2n, … and the answer is
// still the smallest nonce from 0 upward whose hash meets the difficulty. A
// solution found by one searcher is therefore final only once every other
// searcher has checked each of its own nonces below it (or found a smaller one).
// Pure bookkeeping: whoever runs the searchers feeds their reports in.

import type { NonceLane, PoWSolution } from './powSearch.ts';

export class SplitSearch {
  /** The next nonce each searcher will try; a searcher that found one stops. */
  private readonly next: bigint[];
  private readonly stopped: boolean[];
  private readonly attempts: number[];
  private best: PoWSolution | undefined;

  constructor(readonly searchers: number) {
    if (!Number.isSafeInteger(searchers) || searchers < 1) {
      throw new RangeError(`a search splits into at least one searcher, not ${searchers}`);
    }
    this.next = Array.from({ length: searchers }, (_, k) => BigInt(k));
    this.stopped = Array.from({ length: searchers }, () => false);
    this.attempts = Array.from({ length: searchers }, () => 0);
  }

  /** The nonces searcher k tries. */
  lane(k: number): NonceLane {
    return { first: k, stride: this.searchers };
  }

  /** Searcher k has made `attempts` attempts without a solution. */
  progress(k: number, attempts: number): void {
    if (this.stopped[k] === true || attempts < this.attempts[k]!) return;
    this.attempts[k] = attempts;
    this.next[k] = BigInt(k) + BigInt(attempts) * BigInt(this.searchers);
  }

  /** Searcher k found a solution (its first, so every nonce of its own below it failed). */
  found(k: number, solution: PoWSolution): void {
    this.stopped[k] = true;
    this.attempts[k] = Number((solution.nonce - BigInt(k)) / BigInt(this.searchers)) + 1;
    if (this.best === undefined || solution.nonce < this.best.nonce) this.best = solution;
  }

  /** Attempts of every searcher together. */
  get totalAttempts(): number {
    return this.attempts.reduce((sum, n) => sum + n, 0);
  }

  /** The search's answer once it is certain; undefined while a searcher may still find a smaller nonce. */
  answer(): PoWSolution | undefined {
    const best = this.best;
    if (best === undefined) return undefined;
    for (let k = 0; k < this.searchers; k += 1) {
      if (!this.stopped[k] && this.next[k]! < best.nonce) return undefined;
    }
    return best;
  }
}
