// Small helpers the rail's panels share: class lists, bar widths, and the
// staggered fade-in of the guided descent's sixth beat.

import type { CSSProperties } from 'react';

const STAGGER_MS = 120;

export function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

/** A bar's fill width for value out of max, clamped to 0–100 %. */
export function fillPercent(value: number, max: number): string {
  const pct = max > 0 ? (value / max) * 100 : value > 0 ? 100 : 0;
  return `${Math.min(100, Math.max(0, pct))}%`;
}

/** The reveal's class and its delay for the panel at `order`, while the stagger runs. */
export function reveal(on: boolean, order: number): { className: string | false; style?: CSSProperties } {
  return on
    ? { className: 'hs-reveal', style: { animationDelay: `${order * STAGGER_MS}ms` } }
    : { className: false };
}
