import { describe, expect, it } from 'vitest';
import { heldShift } from './SeafloorCanvas.tsx';
import type { Glow } from './glows.ts';

const glows: Glow[] = [{ x: 1, y: 2, tier: 'LIT', dot: false }];
const size = { width: 800, height: 600 };
const drawn = { glows, size, shown: { zoom: 0.5, tx: 10, ty: -4 } };

describe('a held seafloor picture', () => {
  it.each([
    ['the camera moved', glows, size, { zoom: 0.5, tx: 16.5, ty: -10 }, { x: 6.5, y: -6 }],
    ['the camera stood', glows, size, { zoom: 0.5, tx: 10, ty: -4 }, { x: 0, y: 0 }],
    ['the zoom changed', glows, size, { zoom: 0.6, tx: 10, ty: -4 }, null],
    ['the glows changed', [...glows], size, { zoom: 0.5, tx: 12, ty: -4 }, null],
    ['the box changed', glows, { width: 800, height: 601 }, { zoom: 0.5, tx: 12, ty: -4 }, null],
  ] as const)('when %s, is moved by the camera’s step or not held', (_, g, s, shown, shift) => {
    expect(heldShift(drawn, g, s, shown)).toEqual(shift);
  });

  it('is never held before anything was drawn', () => {
    expect(heldShift(null, glows, size, drawn.shown)).toBeNull();
  });
});
