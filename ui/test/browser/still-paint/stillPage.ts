// The pictures the game paints once on canvases, for a test to set beside the styles they
// stand for: `stillPaint.show` puts the CSS drawing in a box at the top left and the painted
// one in a box of the same size right below it.

import { paintMapVignette } from '../../../src/map/vignette.ts';
import { paintMapShadows, SHADOW_REACH_PX } from '../../../src/map/mapShadows.ts';
import { paintAbyssWater } from '../../../src/screens/abyssPaint.ts';

/** The map box inside the shadows' canvas, as the map's shadow draws around it. */
const MAP_BOX_CSS = 'position:absolute;border-radius:10px;background:#051620';

function show(css: string, width: number, height: number, kind: string): void {
  document.body.innerHTML =
    `<div style="position:absolute;left:0;top:0;width:${width}px;height:${height}px">${css}</div>` +
    `<div id="painted" style="position:absolute;left:0;top:${height}px;width:${width}px;height:${height}px">` +
    `<canvas width="${width}" height="${height}" style="position:absolute;left:0;top:0"></canvas></div>`;
  const holder = document.getElementById('painted')!;
  const canvas = holder.querySelector('canvas')!;
  const ctx = canvas.getContext('2d')!;
  if (kind === 'mapVignette') paintMapVignette(ctx, width, height, 1);
  if (kind === 'abyssWater') paintAbyssWater(ctx, width, height, 1);
  if (kind === 'mapShadows') {
    const r = SHADOW_REACH_PX;
    const box = { width: width - 2 * r, height: height - 2 * r };
    paintMapShadows(ctx, { x: r, y: r }, box, 1);
    const el = document.createElement('div');
    el.style.cssText = `${MAP_BOX_CSS};left:${r}px;top:${r}px;width:${box.width}px;height:${box.height}px`;
    holder.append(el);
  }
}

Object.assign(window, { stillPaint: { show } });
document.body.dataset.ready = 'yes';
