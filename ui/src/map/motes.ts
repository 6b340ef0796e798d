// The parallax motes behind the field: three layers of tiny glowing dots, each tiled,
// drifting slowly and shifted by a fraction of the pan (never scaled by zoom). Pure: the
// seafloor canvas (SeafloorCanvas.tsx) asks where each dot is at a moment.
//
// Each layer reaches 40% beyond the map box on every side, plus one drift step, and its
// pattern is a grid of dots at the centres of tiles of the given size laid from that
// layer's top-left corner, as a tiled background would lay them.

export interface MoteDots {
  /** Dot colour as an rgba() text. */
  rgba: string;
  /** Tile size in px: one dot per tile, at its centre. */
  every: number;
  /** Where the dot has faded out, from its centre (its 1 px core is solid). */
  fadePx: number;
}

export interface MoteLayer {
  dots: readonly MoteDots[];
  opacity: number;
  /** Milliseconds per drift cycle, and its direction (1 along (240, 320), -1 against). */
  driftMs: number;
  driftSign: 1 | -1;
  /** The layer's shift as a fraction of the pan. */
  parallax: number;
}

export const MOTE_DRIFT_PX = { x: 240, y: 320 } as const;
/** How far each layer reaches beyond the box, as a fraction of its size, and then by one drift step. */
const REACH = 0.4;
const DRIFT_MARGIN_PX = 320;

export const MOTE_LAYERS: readonly MoteLayer[] = [
  {
    dots: [
      { rgba: 'rgba(110, 211, 194, 0.55)', every: 210, fadePx: 1.4 },
      { rgba: 'rgba(154, 123, 255, 0.4)', every: 260, fadePx: 1.6 },
    ],
    opacity: 0.4,
    driftMs: 70_000,
    driftSign: 1,
    parallax: 0.03,
  },
  {
    dots: [{ rgba: 'rgba(88, 214, 200, 0.4)', every: 150, fadePx: 1.3 }],
    opacity: 0.3,
    driftMs: 100_000,
    driftSign: -1,
    parallax: 0.07,
  },
  {
    dots: [{ rgba: 'rgba(154, 123, 255, 0.32)', every: 320, fadePx: 1.5 }],
    opacity: 0.22,
    driftMs: 140_000,
    driftSign: 1,
    parallax: 0.12,
  },
];

/** The layer's drift offset at a moment: linear over its cycle, then it starts again. */
export function driftAt(layer: MoteLayer, timeMs: number, still: boolean): { x: number; y: number } {
  if (still) return { x: 0, y: 0 };
  const f = (((timeMs % layer.driftMs) + layer.driftMs) % layer.driftMs) / layer.driftMs;
  return { x: layer.driftSign * MOTE_DRIFT_PX.x * f, y: layer.driftSign * MOTE_DRIFT_PX.y * f };
}

/**
 * Centres of one dot pattern's dots inside a width × height box, for a layer shifted by
 * `shift` (parallax plus drift) from its resting place.
 */
export function dotCentres(
  dots: MoteDots,
  width: number,
  height: number,
  shift: { x: number; y: number },
): Array<{ x: number; y: number }> {
  const originX = -REACH * width - DRIFT_MARGIN_PX + shift.x;
  const originY = -REACH * height - DRIFT_MARGIN_PX + shift.y;
  const first = (origin: number) => Math.ceil((-dots.fadePx - origin) / dots.every - 0.5);
  const out: Array<{ x: number; y: number }> = [];
  for (let j = first(originY); originY + (j + 0.5) * dots.every <= height + dots.fadePx; j += 1) {
    for (let i = first(originX); originX + (i + 0.5) * dots.every <= width + dots.fadePx; i += 1) {
      out.push({ x: originX + (i + 0.5) * dots.every, y: originY + (j + 0.5) * dots.every });
    }
  }
  return out;
}
