// The seafloor behind the field, on one opaque canvas: the water, the parallax motes
// (motes.ts) and the pins' glows (glows.ts), following the camera as it stands on screen,
// glides included (read from the field's transform each frame). While anything drifts,
// breathes, flickers or twinkles it redraws every frame; under reduced motion it draws a
// still picture once per change.
//
// Drawing and handing over the picture takes a frame's main thread a good part of its
// time; so does laying out the pins that come into view when the camera crosses into
// other cells of the pin grid. A frame that does the second holds the last picture,
// moved by a compositor transform to where the camera now stands, and the next frame
// draws again: halos stay under their pins and breathe on, one frame later.
//
// One opaque layer instead of the water, three full-box mote layers and the glows: with
// software compositing every translucent full-box layer is blended anew on every frame,
// and that blending was most of the frame.

import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import type { Brightness } from '../engine/skarrowEngine.ts';
import { prefersReducedMotion } from '../lib/reducedMotion.ts';
import { HALO_LOOK, flicker, glowCentre, haloLook, twinkle, type Glow, type Shown } from './glows.ts';
import { MOTE_LAYERS, dotCentres, driftAt } from './motes.ts';
import type { BoxSize, Camera } from './mapGeometry.ts';

interface SeafloorCanvasProps {
  glows: readonly Glow[];
  fieldRef: RefObject<HTMLDivElement | null>;
  camera: Camera;
  /** Whether the field is gliding to `camera` (a CSS transition) rather than standing at it. */
  gliding: boolean;
  size: BoxSize;
  /** When the distant lights began to twinkle in; none while they are not revealed. */
  revealSince: number | null;
  /** The pins the field holds; a new list is a frame busy laying them out. */
  pinSet: readonly unknown[];
}

/** What the canvas shows: the glows, box and camera of its last drawing. */
interface Drawn {
  glows: readonly Glow[];
  size: BoxSize;
  shown: Shown;
}

type Sprite = HTMLCanvasElement;

const MAX_HALO_SPRITES = 256;

/** Sprites drawn once: each tier's halo per size in device pixels, the dim dot per scale,
 *  the water per box size, a mote dot per colour. */
class Sprites {
  private scale = 0;
  private halos = new Map<string, Sprite>();
  private dimDot: Sprite | undefined;
  private waterSize = '';
  private waterSprite: Sprite | undefined;
  private moteDots = new Map<string, Sprite>();

  /** The box's water: #051620 under a faint teal glow, 120% × 100% at 50% 30%, gone by 60%. */
  water(width: number, height: number, dpr: number): Sprite | undefined {
    const key = `${width}x${height}@${dpr}`;
    if (key !== this.waterSize) {
      this.waterSize = key;
      const w = Math.max(1, Math.round(width * dpr));
      const h = Math.max(1, Math.round(height * dpr));
      this.waterSprite = canvasOf(
        w,
        (ctx) => {
          ctx.fillStyle = '#051620';
          ctx.fillRect(0, 0, w, h);
          const rx = 1.2 * w;
          const ry = h;
          ctx.setTransform(1, 0, 0, ry / rx, 0.5 * w, 0.3 * h);
          const glow = ctx.createRadialGradient(0, 0, 0, 0, 0, rx);
          glow.addColorStop(0, 'rgba(88, 214, 200, 0.05)');
          glow.addColorStop(0.6, 'rgba(88, 214, 200, 0)');
          ctx.fillStyle = glow;
          ctx.fillRect(-0.5 * w, -(0.3 * h * rx) / ry, w, (h * rx) / ry);
        },
        h,
      );
    }
    return this.waterSprite;
  }

  /** A mote: a solid 1 px core fading out by `fadePx`, drawn at 4 device pixels per px. */
  moteDot(rgba: string, fadePx: number): Sprite | undefined {
    const key = `${rgba}/${fadePx}`;
    let sprite = this.moteDots.get(key);
    if (!sprite) {
      const k = 4;
      const px = Math.ceil(2 * fadePx * k) + 2;
      sprite = canvasOf(px, (ctx) => {
        const c = px / 2;
        const dot = ctx.createRadialGradient(c, c, 0, c, c, fadePx * k);
        dot.addColorStop(0, rgba);
        dot.addColorStop(1 / fadePx, rgba);
        dot.addColorStop(1, rgba.replace(/[\d.]+\)$/, '0)'));
        ctx.fillStyle = dot;
        ctx.fillRect(0, 0, px, px);
      });
      if (sprite) this.moteDots.set(key, sprite);
    }
    return sprite;
  }

  at(scale: number): this {
    if (scale !== this.scale) {
      this.scale = scale;
      this.dimDot = undefined;
    }
    return this;
  }

  /**
   * A tier's halo `px` device pixels wide. Drawn unscaled at whole pixels: a software
   * canvas copies such a sprite straight, where a scaled one is filtered pixel by pixel
   * (with 500 halos breathing, most of a drag frame). One sprite per size the halos take
   * (a breath spans about ten), whatever the zoom.
   */
  halo(tier: Brightness, px: number): Sprite | undefined {
    const key = `${tier}/${px}`;
    let sprite = this.halos.get(key);
    if (!sprite) {
      const look = HALO_LOOK[tier];
      sprite = canvasOf(px, (ctx) => {
        const r = px / 2;
        // A CSS circle gradient's size is the distance to the box's farthest corner.
        const gradient = ctx.createRadialGradient(r, r, 0, r, r, r * Math.SQRT2 * look.fadeAt);
        gradient.addColorStop(0, `rgba(${look.rgba})`);
        gradient.addColorStop(1, `rgba(${look.rgba.replace(/[\d.]+$/, '0')})`);
        ctx.fillStyle = gradient;
        ctx.beginPath();
        ctx.arc(r, r, r, 0, Math.PI * 2);
        ctx.fill();
      });
      if (sprite) {
        // Sizes come and go with zoom; a few hundred small sprites at most are kept.
        if (this.halos.size >= MAX_HALO_SPRITES) this.halos.clear();
        this.halos.set(key, sprite);
      }
    }
    return sprite;
  }

  /** The dim dot: a 14 px disc with a faint 1 px rim and its glow 0 0 9px. */
  dot(): Sprite | undefined {
    if (!this.dimDot) {
      const s = this.scale;
      const pad = Math.ceil(12 * s);
      const px = Math.ceil(14 * s) + 2 * pad;
      this.dimDot = canvasOf(px, (ctx) => {
        const c = px / 2;
        ctx.shadowColor = '#d9a4418c';
        ctx.shadowBlur = 9 * s;
        ctx.fillStyle = '#d9a441';
        ctx.beginPath();
        ctx.arc(c, c, 7 * s, 0, Math.PI * 2);
        ctx.fill();
        ctx.shadowColor = 'transparent';
        ctx.strokeStyle = 'rgba(232, 241, 239, 0.25)';
        ctx.lineWidth = s;
        ctx.beginPath();
        ctx.arc(c, c, 6.5 * s, 0, Math.PI * 2);
        ctx.stroke();
      });
    }
    return this.dimDot;
  }
}

function canvasOf(
  px: number,
  paint: (ctx: CanvasRenderingContext2D) => void,
  height = px,
): Sprite | undefined {
  const sprite = document.createElement('canvas');
  sprite.width = px;
  sprite.height = height;
  const ctx = sprite.getContext('2d');
  if (!ctx) return undefined;
  paint(ctx);
  return sprite;
}

/**
 * The field's transform as drawn now: translate(pan × zoom) scale(zoom). Mid-glide only the
 * computed style knows it; reading that costs a style pass, so a drag's frames skip it.
 */
function shownCamera(field: HTMLElement | null, camera: Camera, gliding: boolean): Shown {
  if (field && gliding) {
    const transform = getComputedStyle(field).transform;
    if (transform && transform !== 'none' && typeof DOMMatrixReadOnly === 'function') {
      const m = new DOMMatrixReadOnly(transform);
      return { zoom: m.a, tx: m.e, ty: m.f };
    }
  }
  return { zoom: camera.zoom, tx: camera.pan.x * camera.zoom, ty: camera.pan.y * camera.zoom };
}

function draw(
  ctx: CanvasRenderingContext2D,
  sprites: Sprites,
  glows: readonly Glow[],
  shown: Shown,
  size: BoxSize,
  now: number,
  revealSince: number | null,
  still: boolean,
): void {
  const dpr = window.devicePixelRatio || 1;
  const scale = shown.zoom * dpr;
  sprites.at(scale);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  const water = sprites.water(size.width, size.height, dpr);
  if (water) ctx.drawImage(water, 0, 0);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);

  // The motes: shifted by a fraction of the pan (the field's translation over its zoom).
  const pan = { x: shown.tx / shown.zoom, y: shown.ty / shown.zoom };
  for (const layer of MOTE_LAYERS) {
    const drift = driftAt(layer, now, still);
    const shift = { x: pan.x * layer.parallax + drift.x, y: pan.y * layer.parallax + drift.y };
    ctx.globalAlpha = layer.opacity;
    for (const dots of layer.dots) {
      const sprite = sprites.moteDot(dots.rgba, dots.fadePx);
      if (!sprite) continue;
      const side = sprite.width / 4;
      for (const c of dotCentres(dots, size.width, size.height, shift)) {
        ctx.drawImage(sprite, c.x - side / 2, c.y - side / 2, side, side);
      }
    }
  }

  // Halos and dots in device pixels, unscaled and at whole pixels (see Sprites.halo).
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.imageSmoothingEnabled = false;
  const reach = HALO_LOOK.LIT.size * 1.14 * shown.zoom;
  const dotFlicker = still ? 1 : flicker(now);
  for (const glow of glows) {
    const { x, y } = glowCentre(glow, shown, size.width, size.height);
    if (x < -reach || y < -reach || x > size.width + reach || y > size.height + reach) continue;
    let shownPart = 1;
    let grow = 1;
    if (!still && revealSince !== null && glow.twinkleDelayMs !== undefined) {
      shownPart = twinkle(now - revealSince, glow.twinkleDelayMs);
      grow = 0.4 + 0.6 * shownPart;
      if (shownPart <= 0) continue;
    }
    const look = haloLook(glow.tier, now, still);
    const px = Math.round(HALO_LOOK[glow.tier].size * scale * look.scale * grow);
    const halo = px > 0 ? sprites.halo(glow.tier, px) : undefined;
    if (halo) {
      ctx.globalAlpha = look.opacity * shownPart;
      ctx.drawImage(halo, Math.round(x * dpr - px / 2), Math.round(y * dpr - px / 2));
    }
    const dot = glow.dot ? sprites.dot() : undefined;
    if (dot) {
      const side = Math.round(dot.width * grow);
      ctx.globalAlpha = dotFlicker * shownPart;
      ctx.imageSmoothingEnabled = side !== dot.width;
      ctx.drawImage(dot, Math.round(x * dpr - side / 2), Math.round(y * dpr - side / 2), side, side);
      ctx.imageSmoothingEnabled = false;
    }
  }
  ctx.imageSmoothingEnabled = true;
  ctx.globalAlpha = 1;
}

/**
 * The offset that moves a picture drawn at `drawn` to the camera as it stands, when only the
 * camera's translation changed since; none when the picture itself would differ.
 */
export function heldShift(
  drawn: Drawn | null,
  glows: readonly Glow[],
  size: BoxSize,
  shown: Shown,
): { x: number; y: number } | null {
  if (!drawn || drawn.glows !== glows || drawn.shown.zoom !== shown.zoom) return null;
  if (drawn.size.width !== size.width || drawn.size.height !== size.height) return null;
  return { x: shown.tx - drawn.shown.tx, y: shown.ty - drawn.shown.ty };
}

export function SeafloorCanvas({
  glows,
  fieldRef,
  camera,
  gliding,
  size,
  revealSince,
  pinSet,
}: SeafloorCanvasProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const sprites = useRef(new Sprites());
  // The newest inputs for the frame loop, which outlives renders.
  const latest = useRef({ glows, camera, gliding, size, revealSince });
  const drawn = useRef<Drawn | null>(null);
  const shifted = useRef(false);
  const lastPinSet = useRef(pinSet);
  // Set when the pins change while the frame loop runs: its next frame holds the picture.
  const holdNext = useRef(false);

  /** Draws the picture at `now`; true while it moves (and should be drawn again next frame). */
  const drawNow = (now: number): boolean => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext('2d', { alpha: false });
    if (!canvas || !ctx) return false;
    const { glows: g, camera: c, gliding: moving, size: s, revealSince: since } = latest.current;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(s.width * dpr);
    const h = Math.round(s.height * dpr);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    const still = prefersReducedMotion();
    const shown = shownCamera(fieldRef.current, c, moving);
    draw(ctx, sprites.current, g, shown, s, now, since, still);
    drawn.current = { glows: g, size: s, shown };
    if (shifted.current) {
      canvas.style.transform = '';
      shifted.current = false;
    }
    // The motes always drift (and a glide always moves the camera) unless motion is reduced.
    return !still;
  };

  // While anything moves, one frame loop draws every frame; it stops when nothing does.
  const frame = useRef(0);
  const loop = (now: number) => {
    frame.current = 0;
    // Never two frames running: the picture is at most one frame old.
    if (holdNext.current) {
      holdNext.current = false;
      if (!shifted.current && holdPicture()) {
        keepDrawing();
        return;
      }
    }
    if (drawNow(now)) keepDrawing();
  };
  /** Moves the last picture to the camera instead of drawing; false when it cannot stand in. */
  const holdPicture = (): boolean => {
    const canvas = canvasRef.current;
    const { glows: g, camera: c, gliding: moving, size: s } = latest.current;
    const shift = heldShift(drawn.current, g, s, shownCamera(fieldRef.current, c, moving));
    if (!canvas || !shift) return false;
    canvas.style.transform = `translate(${shift.x}px, ${shift.y}px)`;
    shifted.current = true;
    return true;
  };
  const keepDrawing = () => {
    if (frame.current === 0 && typeof requestAnimationFrame === 'function')
      frame.current = requestAnimationFrame(loop);
  };

  // Every change is drawn before the browser paints, so glows never trail their pins: by
  // the frame loop when it runs (its next frame comes before that paint; a drag renders
  // at every pointer move, often more than once a frame), else at once.
  useLayoutEffect(() => {
    latest.current = { glows, camera, gliding, size, revealSince };
    if (pinSet !== lastPinSet.current) {
      lastPinSet.current = pinSet;
      if (frame.current !== 0) holdNext.current = true;
    }
    if (frame.current === 0 && drawNow(performance.now())) keepDrawing();
  });

  useEffect(
    () => () => {
      if (frame.current !== 0) cancelAnimationFrame(frame.current);
      frame.current = 0;
    },
    [],
  );

  return <canvas ref={canvasRef} className="map-seafloor" aria-hidden="true" />;
}
