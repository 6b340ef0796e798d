// Which pins the camera can see. A crowded space holds thousands of claims, and a
// button for each one costs the page's layout, style and compositing on every frame
// of a drag; so the field holds only the pins whose box meets the view. Claims are
// bucketed once per list into a grid of field-pixel cells by the box each pin takes
// (its dot and its label), and the camera's view, widened by a margin, names the
// cells to read. Pure: claims, camera and box size come in, list indices go out.

import type { MapClaim } from '../engine/skarrowEngine.ts';
import { UNIT_PX, type BoxSize, type Camera } from './mapGeometry.ts';

/** Side of a grid cell in field pixels: 8 map units, a few pins across. */
export const PIN_CELL_PX = 8 * UNIT_PX;
/**
 * Screen pixels beyond the box within which pins are still kept: a label's width is only
 * estimated, and the font that draws it may run a little wider.
 */
export const VIEW_MARGIN_PX = 32;
/** A pin's half height: its 14 px dot, the 3 px gap and the 13 px label with 1 px padding each side, halved. */
const PIN_HALF_HEIGHT_PX = 16;
/** The dot's radius, the narrowest a pin gets. */
const DOT_RADIUS_PX = 7;
/** At most a label's character in its 10 px monospace type: a full em, as wide characters take. */
const LABEL_CHAR_MAX_PX = 10;
/** The label's side padding, both sides. */
const LABEL_PADDING_PX = 10;
/** Outlines drawn outside a pin: the selection's 2 px at 2 px, focus's soft ring 4 px. */
const OUTLINE_PX = 6;
/** A pin whose box spans more cells than this across is tested on its own, not bucketed. */
const MAX_BUCKETED_CELLS = 4;

/** A rectangle in field pixels, relative to the map's origin. */
export interface FieldRect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/** A rectangle of grid cells, bounds included. */
export interface CellRange {
  c0: number;
  r0: number;
  c1: number;
  r1: number;
}

/** The box a claim's pin may cover in field pixels, outlines included. */
export function pinBox(claim: MapClaim): FieldRect {
  const cx = claim.header.x * UNIT_PX;
  const cy = claim.header.y * UNIT_PX;
  const labelHalf = (claim.header.name.length * LABEL_CHAR_MAX_PX + LABEL_PADDING_PX) / 2;
  const hw = Math.max(DOT_RADIUS_PX, labelHalf) + OUTLINE_PX;
  const hh = PIN_HALF_HEIGHT_PX + OUTLINE_PX;
  return { x0: cx - hw, y0: cy - hh, x1: cx + hw, y1: cy + hh };
}

/** The field pixels the camera shows in a box of `size`, widened by `marginPx` screen pixels each side. */
export function viewRect(camera: Camera, size: BoxSize, marginPx: number): FieldRect {
  const { pan, zoom } = camera;
  const hw = (size.width / 2 + marginPx) / zoom;
  const hh = (size.height / 2 + marginPx) / zoom;
  return { x0: -pan.x - hw, y0: -pan.y - hh, x1: -pan.x + hw, y1: -pan.y + hh };
}

/** The cells a field rectangle touches. */
export function cellRange(rect: FieldRect): CellRange {
  return {
    c0: Math.floor(rect.x0 / PIN_CELL_PX),
    r0: Math.floor(rect.y0 / PIN_CELL_PX),
    c1: Math.floor(rect.x1 / PIN_CELL_PX),
    r1: Math.floor(rect.y1 / PIN_CELL_PX),
  };
}

const cellKey = (c: number, r: number) => `${c},${r}`;

/** The cell that holds a claim's point. */
export function pointCellKey(claim: MapClaim): string {
  return cellKey(
    Math.floor((claim.header.x * UNIT_PX) / PIN_CELL_PX),
    Math.floor((claim.header.y * UNIT_PX) / PIN_CELL_PX),
  );
}

/** The claims of one list (accepted, in map order) bucketed by the cells their pins cover. */
export class PinIndex {
  private readonly cells = new Map<string, number[]>();
  private readonly wide: { index: number; cells: CellRange }[] = [];
  private readonly seen: Uint32Array;
  private stamp = 0;

  constructor(readonly claims: readonly MapClaim[]) {
    this.seen = new Uint32Array(claims.length);
    claims.forEach((claim, index) => {
      const cells = cellRange(pinBox(claim));
      if (cells.c1 - cells.c0 >= MAX_BUCKETED_CELLS) {
        this.wide.push({ index, cells });
        return;
      }
      for (let c = cells.c0; c <= cells.c1; c += 1) {
        for (let r = cells.r0; r <= cells.r1; r += 1) {
          const key = cellKey(c, r);
          const bucket = this.cells.get(key);
          if (bucket) bucket.push(index);
          else this.cells.set(key, [index]);
        }
      }
    });
  }

  /** Indices (ascending, so in map order) of the claims whose pins touch any cell of `range`. */
  inRange(range: CellRange): number[] {
    this.stamp += 1;
    if (this.stamp === 0xffffffff) {
      this.seen.fill(0);
      this.stamp = 1;
    }
    const found: number[] = [];
    const take = (bucket: readonly number[]) => {
      for (const index of bucket) {
        if (this.seen[index] === this.stamp) continue;
        this.seen[index] = this.stamp;
        found.push(index);
      }
    };
    const width = range.c1 - range.c0 + 1;
    const height = range.r1 - range.r0 + 1;
    if (width * height > this.cells.size) {
      // A view wider than the settled ground: reading every bucket is the shorter walk.
      for (const [key, bucket] of this.cells) {
        const [c, r] = key.split(',').map(Number) as [number, number];
        if (c >= range.c0 && c <= range.c1 && r >= range.r0 && r <= range.r1) take(bucket);
      }
    } else {
      for (let c = range.c0; c <= range.c1; c += 1) {
        for (let r = range.r0; r <= range.r1; r += 1) {
          const bucket = this.cells.get(cellKey(c, r));
          if (bucket) take(bucket);
        }
      }
    }
    for (const { index, cells } of this.wide) {
      if (cells.c1 >= range.c0 && cells.c0 <= range.c1 && cells.r1 >= range.r0 && cells.r0 <= range.r1)
        take([index]);
    }
    return found.sort((a, b) => a - b);
  }
}

/** The cells the camera can see in a box of `size`, with the margin. */
export function visibleCells(camera: Camera, size: BoxSize): CellRange {
  return cellRange(viewRect(camera, size, VIEW_MARGIN_PX));
}
