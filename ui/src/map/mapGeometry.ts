// Geometry of the seafloor map: how map units, the camera and the map's box relate.
// The camera is a pan in field pixels at zoom 1 plus a zoom factor; the map point
// (mx, my) lands on screen at centre + zoom × (pan + UNIT_PX × (mx, my)).

import { chebyshev, type MapClaim } from '../engine/skarrowEngine.ts';
import { roundHalfUp } from '../lib/display.ts';

export const UNIT_PX = 24;
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2.5;
/** Screen pixels on either axis beyond which a press is a drag; deliberately not divided by zoom. */
export const DRAG_THRESHOLD = 5;
export const EDGE_MARGIN_PX = 20;
export const MAX_DISTANT_LIGHTS = 4;
export const PAN_ANIM_MS = 380;
export const TWINKLE_STEP_MS = 150;
const TWINKLE_MAX_INDEX = 8;

export interface Point {
  x: number;
  y: number;
}

export interface BoxSize {
  width: number;
  height: number;
}

export interface Camera {
  pan: Point;
  zoom: number;
}

export interface DistantLight {
  claim: MapClaim;
  /** Chebyshev distance in map units from the camera's (unrounded) map point. */
  distance: number;
  /** Chip centre inside the map's box, in screen pixels. */
  pos: Point;
}

export function clampZoom(zoom: number): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));
}

/** Pan that puts the map point (mx, my) at the centre of the view, whatever the zoom. */
export function panToCentre(mx: number, my: number): Point {
  return { x: -UNIT_PX * mx + 0, y: -UNIT_PX * my + 0 };
}

export function screenPosition(mx: number, my: number, camera: Camera, size: BoxSize): Point {
  const { pan, zoom } = camera;
  return {
    x: size.width / 2 + zoom * (pan.x + UNIT_PX * mx),
    y: size.height / 2 + zoom * (pan.y + UNIT_PX * my),
  };
}

/** The map point under a position given relative to the box's top-left corner, unrounded. */
export function mapPointAt(sx: number, sy: number, camera: Camera, size: BoxSize): Point {
  const { pan, zoom } = camera;
  return {
    x: ((sx - size.width / 2) / zoom - pan.x) / UNIT_PX,
    y: ((sy - size.height / 2) / zoom - pan.y) / UNIT_PX,
  };
}

export function foundingSpotAt(sx: number, sy: number, camera: Camera, size: BoxSize): Point {
  const p = mapPointAt(sx, sy, camera, size);
  return { x: roundHalfUp(p.x), y: roundHalfUp(p.y) };
}

/** Strictly inside the box inset by EDGE_MARGIN_PX; a point on the inset line counts as off-screen. */
export function isOnScreen(s: Point, size: BoxSize): boolean {
  return (
    s.x > EDGE_MARGIN_PX &&
    s.x < size.width - EDGE_MARGIN_PX &&
    s.y > EDGE_MARGIN_PX &&
    s.y < size.height - EDGE_MARGIN_PX
  );
}

/** Where the line from the box's centre towards s meets the border inset by EDGE_MARGIN_PX. */
export function borderPosition(s: Point, size: BoxSize): Point {
  const cx = size.width / 2;
  const cy = size.height / 2;
  const dx = s.x - cx;
  const dy = s.y - cy;
  if (dx === 0 && dy === 0) return { x: cx, y: EDGE_MARGIN_PX };
  const tx = dx === 0 ? Infinity : (cx - EDGE_MARGIN_PX) / Math.abs(dx);
  const ty = dy === 0 ? Infinity : (cy - EDGE_MARGIN_PX) / Math.abs(dy);
  const t = Math.min(tx, ty);
  return { x: cx + t * dx, y: cy + t * dy };
}

/** The wayfinding chips: the nearest accepted, off-screen claims other than the own one. */
export function distantLights(
  claims: readonly MapClaim[],
  ownClaimId: string | null | undefined,
  camera: Camera,
  size: BoxSize,
): DistantLight[] {
  if (size.width <= 0 || size.height <= 0) return [];
  const camX = -camera.pan.x / UNIT_PX;
  const camY = -camera.pan.y / UNIT_PX;
  // The nearest few, kept in order as the claims pass: a crowded space has thousands off
  // screen, and this runs at every step of a drag. A claim goes after those at its own
  // distance, so equal distances keep map order.
  const nearest: { claim: MapClaim; distance: number; s: Point }[] = [];
  for (const claim of claims) {
    if (!claim.accepted || claim.claimId === ownClaimId) continue;
    const distance = chebyshev(camX, camY, claim.header.x, claim.header.y);
    if (nearest.length === MAX_DISTANT_LIGHTS && distance >= nearest[MAX_DISTANT_LIGHTS - 1]!.distance)
      continue;
    const s = screenPosition(claim.header.x, claim.header.y, camera, size);
    if (isOnScreen(s, size)) continue;
    let at = nearest.length;
    while (at > 0 && nearest[at - 1]!.distance > distance) at -= 1;
    nearest.splice(at, 0, { claim, distance, s });
    if (nearest.length > MAX_DISTANT_LIGHTS) nearest.pop();
  }
  return nearest.map(({ claim, distance, s }) => ({
    claim,
    distance,
    pos: borderPosition(s, size),
  }));
}

/** Unrounded mean position of the accepted claims; null when there are none. */
export function acceptedCentroid(claims: readonly MapClaim[]): Point | null {
  let n = 0;
  let sx = 0;
  let sy = 0;
  for (const c of claims) {
    if (!c.accepted) continue;
    n++;
    sx += c.header.x;
    sy += c.header.y;
  }
  return n === 0 ? null : { x: sx / n, y: sy / n };
}

export function twinkleDelayMs(index: number): number {
  return Math.min(index, TWINKLE_MAX_INDEX) * TWINKLE_STEP_MS;
}

/**
 * The shortest decimal text that reads back as the same number, never in exponent
 * form (JavaScript's own shortest form switches to exponents below 1e-6 and from 1e21).
 */
export function formatDistance(d: number): string {
  if (!Number.isFinite(d)) return String(d);
  const text = String(d + 0);
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!m) return text;
  const [, sign, lead, frac = '', expText] = m;
  const digits = `${lead}${frac}`;
  const exp = Number(expText);
  if (exp < 0) return `${sign}0.${'0'.repeat(-exp - 1)}${digits}`;
  return `${sign}${digits}${'0'.repeat(Math.max(0, exp - frac.length))}`;
}
