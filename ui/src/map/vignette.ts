// The map's vignette over the field, painted once per size on a still canvas (StillCanvas.tsx):
// a radial darkening, transparent at 55% to rgba(0,0,0,.32) at the edge of an ellipse centred
// at 50% 62% reaching the farthest corner, under an inner shadow #00000080 blurred by 9% and
// spread by 2% of the window's width.

import { paintInsetShadow } from '../lib/stillPaint.ts';

const CENTRE = { x: 0.5, y: 0.62 } as const;
const CLEAR_UNTIL = 0.55;
const EDGE_DARK = 'rgba(0, 0, 0, 0.32)';
const SHADOW = { blurVw: 9, spreadVw: 2, color: '#00000080' } as const;

/** The ellipse of `radial-gradient(ellipse at 50% 62%, …)`: farthest-side's shape, grown to the farthest corner. */
export function vignetteEllipse(
  width: number,
  height: number,
): { cx: number; cy: number; rx: number; ry: number } {
  const cx = CENTRE.x * width;
  const cy = CENTRE.y * height;
  const aspect = Math.max(cy, height - cy) / Math.max(cx, width - cx);
  const dx = Math.max(cx, width - cx);
  const dy = Math.max(cy, height - cy);
  const rx = Math.hypot(dx, dy / aspect);
  return { cx, cy, rx, ry: rx * aspect };
}

export function paintMapVignette(
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  dpr: number,
): void {
  const { cx, cy, rx, ry } = vignetteEllipse(width, height);
  ctx.save();
  ctx.setTransform(1, 0, 0, ry / rx, 0, cy - (cy * ry) / rx);
  const dark = ctx.createRadialGradient(cx, cy, 0, cx, cy, rx);
  dark.addColorStop(CLEAR_UNTIL, 'rgba(0, 0, 0, 0)');
  dark.addColorStop(1, EDGE_DARK);
  ctx.fillStyle = dark;
  ctx.fillRect(0, -(cy * rx) / ry + cy, width, (height * rx) / ry);
  ctx.restore();
  const vw = (window.innerWidth * dpr) / 100;
  paintInsetShadow(ctx, width, height, {
    blur: SHADOW.blurVw * vw,
    spread: SHADOW.spreadVw * vw,
    color: SHADOW.color,
  });
}
