// Display rules shared by every screen. Amounts are integers in half-units.

/** n / 2: a whole number when n is even, exactly one decimal when odd (21 → "10.5"). */
export function half(n: number): string {
  return n % 2 === 0 ? String(n / 2) : (n / 2).toFixed(1);
}
