// Display rules shared by every screen. Amounts are integers in half-units.

/** n / 2: a whole number when n is even, exactly one decimal when odd (21 → "10.5"). */
export function half(n: number): string {
  return n % 2 === 0 ? String(n / 2) : (n / 2).toFixed(1);
}

/**
 * The nearest integer, exact halves going up (2.5 → 3, −2.5 → −2). `Math.round` is exact here;
 * adding 0.5 first is not (0.49999999999999994 + 0.5 rounds to 1 before the floor). The `+ 0`
 * turns −0 into 0.
 */
export function roundHalfUp(v: number): number {
  return Math.round(v) + 0;
}
