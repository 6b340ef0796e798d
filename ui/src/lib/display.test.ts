import { describe, expect, it } from 'vitest';
import { half, roundHalfUp } from './display.ts';

describe('half-unit display', () => {
  it.each([
    [20, '10'],
    [21, '10.5'],
    [1, '0.5'],
    [0, '0'],
  ])('%i half-units read %s', (n, text) => {
    expect(half(n)).toBe(text);
  });
});

describe('rounding to the nearest integer, halves up', () => {
  it.each([
    [2.5, 3],
    [-2.5, -2],
    [-0.5, 0],
    [0.49999999999999994, 0],
    [-0.49999999999999994, 0],
    [2.4999999999999996, 2],
    [1e16 + 1, 1e16 + 1],
    [6.25, 6],
  ])('%d gives %d', (v, expected) => {
    expect(roundHalfUp(v)).toBe(expected);
  });
});
