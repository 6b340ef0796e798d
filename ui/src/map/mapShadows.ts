// The map box's outer shadows, 0 0 70px #58d6c812 and 0 30px 90px #0000008c of its rounded
// border box, painted on a canvas around the box (MapShadow.tsx).

const BOX_RADIUS_PX = 10;
/** From back to front, as CSS stacks a box's shadows (the first listed on top). */
const SHADOWS = [
  { dy: 30, blur: 90, color: '#0000008c' },
  { dy: 0, blur: 70, color: '#58d6c812' },
] as const;
/** How far the shadows reach beyond the box: the offset, and three deviations of the blur's
 *  Gaussian (half the blur radius each), past which nothing shows. */
export const SHADOW_REACH_PX = Math.ceil(Math.max(...SHADOWS.map((s) => Math.abs(s.dy) + 1.5 * s.blur)));

/** Paints the shadows around a box of `box` device pixels whose corner lies at `origin`. */
export function paintMapShadows(
  ctx: CanvasRenderingContext2D,
  origin: { x: number; y: number },
  box: { width: number; height: number },
  dpr: number,
): void {
  const away = ctx.canvas.width + 2 * SHADOW_REACH_PX * dpr;
  ctx.save();
  for (const s of SHADOWS) {
    // The box is drawn a whole canvas away; only its shadow, brought back, lands here.
    ctx.shadowColor = s.color;
    ctx.shadowBlur = s.blur * dpr;
    ctx.shadowOffsetX = -away;
    ctx.shadowOffsetY = s.dy * dpr;
    ctx.fillStyle = '#000';
    ctx.beginPath();
    ctx.roundRect(origin.x + away, origin.y, box.width, box.height, BOX_RADIUS_PX * dpr);
    ctx.fill();
  }
  // Under the box itself the shadows stay: its opaque background and border cover them.
  ctx.restore();
}
