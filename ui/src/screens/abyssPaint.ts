// The backdrop's still pictures, painted once on canvases (Abyss.tsx).

import { paintInsetShadow, type StillPainter } from '../lib/stillPaint.ts';

const REM_PX = 16;

/**
 * The water: a vertical gradient from the ink at the top through #010609 at 55% to #000406,
 * under a faint violet glow at the top centre (an ellipse of 60rem by 34rem, violet at 5%,
 * gone by 62%).
 */
export const paintAbyssWater: StillPainter = (ctx, width, height, dpr) => {
  const depth = ctx.createLinearGradient(0, 0, 0, height);
  depth.addColorStop(0, '#020c11');
  depth.addColorStop(0.55, '#010609');
  depth.addColorStop(1, '#000406');
  ctx.fillStyle = depth;
  ctx.fillRect(0, 0, width, height);
  const rx = 60 * REM_PX * dpr;
  const ry = 34 * REM_PX * dpr;
  ctx.setTransform(1, 0, 0, ry / rx, width / 2, 0);
  const glow = ctx.createRadialGradient(0, 0, 0, 0, 0, rx);
  glow.addColorStop(0, 'rgba(154, 123, 255, 0.05)');
  glow.addColorStop(0.62, 'rgba(154, 123, 255, 0)');
  ctx.fillStyle = glow;
  ctx.fillRect(-width / 2, 0, width, (height * rx) / ry);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
};

/** The vignette darkening the edges, over the motes: an inner shadow, 16vw of blur, 4vw of spread, black at 70%. */
export const paintAbyssVignette: StillPainter = (ctx, width, height, dpr) => {
  const vw = (window.innerWidth * dpr) / 100;
  paintInsetShadow(ctx, width, height, { blur: 16 * vw, spread: 4 * vw, color: 'rgba(0, 0, 0, 0.7)' });
};
