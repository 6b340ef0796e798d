import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import type { MapClaim } from '../engine/skarrowEngine.ts';
import { panToCentre, type Camera } from './mapGeometry.ts';
import {
  PIN_CELL_PX,
  PinIndex,
  VIEW_MARGIN_PX,
  cellRange,
  pinBox,
  viewRect,
  visibleCells,
  type FieldRect,
} from './pinIndex.ts';

const BOX = { width: 800, height: 600 };

function claim(name: string, x: number, y: number): MapClaim {
  return {
    claimId: `id-${name}-${x}-${y}`,
    owner: 'o',
    header: { v: 1, kind: 'skarrow-claim', name, x, y },
    ms: 0,
    accepted: true,
  };
}

const overlaps = (a: FieldRect, b: FieldRect) => a.x0 <= b.x1 && a.x1 >= b.x0 && a.y0 <= b.y1 && a.y1 >= b.y0;

const looking = (mx: number, my: number, zoom: number): Camera => ({ pan: panToCentre(mx, my), zoom });

describe('the view the camera shows', () => {
  it.each([
    { at: 'the origin at zoom 1', camera: looking(0, 0, 1), margin: 0, rect: [-400, -300, 400, 300] },
    { at: 'the origin with the margin', camera: looking(0, 0, 1), margin: 32, rect: [-432, -332, 432, 332] },
    { at: '(10, -5) at zoom 1', camera: looking(10, -5, 1), margin: 0, rect: [-160, -420, 640, 180] },
    { at: 'the origin at zoom 0.5', camera: looking(0, 0, 0.5), margin: 32, rect: [-864, -664, 864, 664] },
    { at: 'the origin at zoom 2.5', camera: looking(0, 0, 2.5), margin: 0, rect: [-160, -120, 160, 120] },
  ])('at $at (margin $margin px) spans $rect field px', ({ camera, margin, rect }) => {
    const r = viewRect(camera, BOX, margin);
    expect([r.x0, r.y0, r.x1, r.y1].map((v) => Math.round(v * 1000) / 1000 + 0)).toEqual(rect);
  });

  it('names every cell the rectangle touches, edges included', () => {
    expect(cellRange({ x0: -1, y0: 0, x1: PIN_CELL_PX, y1: PIN_CELL_PX - 1 })).toEqual({
      c0: -1,
      r0: 0,
      c1: 1,
      r1: 0,
    });
  });
});

describe('the pins the field holds', () => {
  // Map units to the right of the origin, with the box at zoom 1 ending at 400 px = 16.67 units.
  const CENTRE = claim('centre', 0, 0);
  const NEAR_EDGE = claim('near edge', 16, 0);
  const IN_MARGIN = claim('in margin', 0, 13); // its dot at 312 px, past the box's 300, within 332
  const FAR = claim('far', 30, 0);
  const FAR_BELOW = claim('far below', 0, -30);
  // Its point far beyond the box, its 100-character label reaching back into it.
  const LONG = claim('x'.repeat(100), 34, 0);
  const CLAIMS = [CENTRE, NEAR_EDGE, IN_MARGIN, FAR, FAR_BELOW, LONG];
  const index = new PinIndex(CLAIMS);
  const shownAt = (camera: Camera) =>
    index.inRange(visibleCells(camera, BOX)).map((i) => CLAIMS[i]!.header.name.slice(0, 12));

  it.each([
    {
      at: 'the origin',
      camera: looking(0, 0, 1),
      shown: ['centre', 'near edge', 'in margin', 'xxxxxxxxxxxx'],
    },
    { at: 'the far claim', camera: looking(30, 0, 1), shown: ['near edge', 'far', 'xxxxxxxxxxxx'] },
    { at: 'the far claim below', camera: looking(0, -30, 1), shown: ['far below'] },
    {
      at: 'the origin zoomed out',
      camera: looking(0, 0, 0.5),
      shown: ['centre', 'near edge', 'in margin', 'far', 'far below', 'xxxxxxxxxxxx'],
    },
    { at: 'the origin zoomed in', camera: looking(0, 0, 2.5), shown: ['centre'] },
    { at: 'open water', camera: looking(200, 200, 1), shown: [] },
  ])('looking at $at holds $shown, in map order', ({ camera, shown }) => {
    expect(shownAt(camera)).toEqual(shown);
  });

  it('holds every pin that reaches into the view and none more than a cell beyond it', () => {
    const claimArb = fc.record({
      name: fc.string({ maxLength: 60 }),
      x: fc.integer({ min: -120, max: 120 }),
      y: fc.integer({ min: -120, max: 120 }),
    });
    const cameraArb = fc.record({
      x: fc.double({ min: -150, max: 150, noNaN: true }),
      y: fc.double({ min: -150, max: 150, noNaN: true }),
      zoom: fc.double({ min: 0.5, max: 2.5, noNaN: true }),
      width: fc.integer({ min: 320, max: 2560 }),
      height: fc.integer({ min: 240, max: 1440 }),
    });
    fc.assert(
      fc.property(
        fc.array(claimArb, { maxLength: 300 }),
        fc.array(cameraArb, { minLength: 1, maxLength: 4 }),
        (specs, cams) => {
          const claims = specs.map((s) => claim(s.name, s.x, s.y));
          const pins = new PinIndex(claims);
          for (const cam of cams) {
            const camera = looking(cam.x, cam.y, cam.zoom);
            const size = { width: cam.width, height: cam.height };
            const got = pins.inRange(visibleCells(camera, size));
            expect([...got].sort((a, b) => a - b)).toEqual(got);
            expect(new Set(got).size).toBe(got.length);
            const view = viewRect(camera, size, VIEW_MARGIN_PX);
            const beyond = {
              x0: view.x0 - PIN_CELL_PX,
              y0: view.y0 - PIN_CELL_PX,
              x1: view.x1 + PIN_CELL_PX,
              y1: view.y1 + PIN_CELL_PX,
            };
            claims.forEach((c, i) => {
              const box = pinBox(c);
              if (overlaps(box, view)) expect(got).toContain(i);
              if (!overlaps(box, beyond)) expect(got).not.toContain(i);
            });
          }
        },
      ),
      { numRuns: 200 },
    );
  });

  it('holds a bounded share of a crowded space', () => {
    // 5,041 claims two units apart, the tightest the spacing rule allows.
    const crowd: MapClaim[] = [];
    for (let x = -70; x <= 70; x += 2)
      for (let y = -70; y <= 70; y += 2) crowd.push(claim(`claim ${x},${y}`, x, y));
    const pins = new PinIndex(crowd);
    const box = { width: 1280, height: 820 };
    for (const camera of [looking(0, 0, 1), looking(60, -60, 1), looking(0, 0, 0.5), looking(-30, 10, 2.5)]) {
      const got = pins.inRange(visibleCells(camera, box));
      const view = viewRect(camera, box, VIEW_MARGIN_PX);
      // At most the pins whose points lie in the view widened by two cells each side.
      const bound = crowd.filter((c) => {
        const px = c.header.x * 24;
        const py = c.header.y * 24;
        return (
          px >= view.x0 - 2 * PIN_CELL_PX &&
          px <= view.x1 + 2 * PIN_CELL_PX &&
          py >= view.y0 - 2 * PIN_CELL_PX &&
          py <= view.y1 + 2 * PIN_CELL_PX
        );
      }).length;
      expect(got.length).toBeGreaterThan(0);
      expect(got.length).toBeLessThanOrEqual(bound);
    }
    expect(pins.inRange(visibleCells(looking(0, 0, 1), box)).length).toBeLessThan(crowd.length / 4);
  });
});
