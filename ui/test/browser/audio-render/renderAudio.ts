// Renders the game's own sound graphs offline, so their loudness can be
// measured without a sound card or a user gesture. The levels, or the error
// that stopped them, appear as `window.levels`, and then the body is marked ready.

import { CHIME, THOCK, buildAmbience, playCue, playDeepTone } from '../../../src/audio/abyssAudio.ts';

export interface Level {
  peak: number;
  rms: number;
}

const RATE = 44_100;

/** A seeded generator (mulberry32), so the measured noise is the same every run. */
function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4_294_967_296;
  };
}

async function render(seconds: number, play: (ctx: OfflineAudioContext) => void): Promise<Level> {
  const ctx = new OfflineAudioContext(1, Math.ceil(seconds * RATE), RATE);
  play(ctx);
  const data = (await ctx.startRendering()).getChannelData(0);
  let peak = 0;
  let sum = 0;
  for (const sample of data) {
    peak = Math.max(peak, Math.abs(sample));
    sum += sample * sample;
  }
  return { peak, rms: Math.sqrt(sum / data.length) };
}

async function measure(): Promise<Record<string, Level>> {
  return {
    rumble: await render(8, (ctx) => void buildAmbience(ctx, ctx.destination, seeded(7))),
    // The shortest tone: 3 s attack, 2 s hold, 4 s release.
    deepTone: await render(10, (ctx) => playDeepTone(ctx, ctx.destination, () => 0)),
    thock: await render(0.3, (ctx) => playCue(ctx, ctx.destination, THOCK)),
    chime: await render(1, (ctx) => playCue(ctx, ctx.destination, CHIME)),
  };
}

const page = window as unknown as { levels?: Record<string, Level> | { error: string } };
measure()
  .then(
    (levels) => (page.levels = levels),
    (error: unknown) => (page.levels = { error: String(error) }),
  )
  .finally(() => (document.body.dataset.ready = '1'));
