// Pictures that do not move, painted once on a canvas (StillCanvas.tsx).

/** Paints in device pixels: `width` × `height` of them, `dpr` device pixels per CSS pixel. */
export type StillPainter = (
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  dpr: number,
) => void;

export interface InsetShadow {
  /** Blur radius and spread in device pixels. */
  blur: number;
  spread: number;
  color: string;
}

/**
 * An inset box shadow without offset over the whole canvas, as CSS draws it: the shadow's
 * colour everywhere outside the box shrunk by the spread, blurred (a Gaussian of half the
 * blur radius, as canvas shadows are too) and seen through the box.
 */
export function paintInsetShadow(
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  shadow: InsetShadow,
) {
  const { blur, spread, color } = shadow;
  const margin = 2 * blur + spread + 1;
  // The shape is drawn a whole canvas away, so only its shadow, brought back, lands here.
  const away = width + 2 * margin;
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.shadowColor = color;
  ctx.shadowBlur = blur;
  ctx.shadowOffsetX = -away;
  ctx.shadowOffsetY = 0;
  ctx.fillStyle = '#000';
  ctx.beginPath();
  ctx.rect(away - margin, -margin, width + 2 * margin, height + 2 * margin);
  ctx.rect(away + spread, spread, Math.max(0, width - 2 * spread), Math.max(0, height - 2 * spread));
  ctx.fill('evenodd');
  ctx.restore();
}
