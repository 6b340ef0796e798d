// The sound of the deep behind one small handle. Sound is decoration only:
// nothing waits on it and no failure of it is shown, so every touch of the
// audio graph is guarded and a failure ends that sound quietly.
//
// The graph builders take any BaseAudioContext and a destination so that an
// offline context can render exactly what the game plays.

import { pageStorage } from '../lib/pageStorage.ts';

export interface AbyssAudioHandle {
  /** From a user gesture; idempotent. */
  start(): void;
  setMuted(muted: boolean): void;
  /** A tiny low tick for build, tend and expedition clicks. */
  thock(): void;
  /** The cue of the game's small ceremonies. */
  chime(): void;
  teardown(): void;
}

export const SOUND_KEY = 'skarrow-sound';

/** True only when the stored preference is exactly "muted". */
export function getStoredMutePreference(storage: Storage | undefined = pageStorage()): boolean {
  try {
    return storage?.getItem(SOUND_KEY) === 'muted';
  } catch {
    return false;
  }
}

export function persistMutePreference(muted: boolean, storage: Storage | undefined = pageStorage()): void {
  try {
    storage?.setItem(SOUND_KEY, muted ? 'muted' : 'on');
  } catch {
    // the choice lasts until the program ends
  }
}

const nothing = (): void => {};

/** A handle whose operations do nothing. */
export const silentHandle: AbyssAudioHandle = {
  start: nothing,
  setMuted: nothing,
  thock: nothing,
  chime: nothing,
  teardown: nothing,
};

/** Runs one graph operation; a throw, or a rejection of the promise it gives, is dropped. */
function quietly(operation: () => unknown): void {
  try {
    const result = operation();
    if (result instanceof Promise) result.catch(nothing);
  } catch {
    // decoration only
  }
}

/** Creates one node; nothing when the platform refuses. */
function made<T>(create: () => T): T | undefined {
  try {
    return create();
  } catch {
    return undefined;
  }
}

const NOISE_SECONDS = 4;
const RUMBLE_CUTOFF_HZ = 120;
const RUMBLE_GAIN = 0.02;
const SWELL_HZ = 0.035;
const SWELL_DEPTH = 0.01;
const DEEP_TONE_PEAK = 0.03;
const DEEP_TONE_HOLD_S = 2;
const DEEP_TONE_TAIL_S = 0.5;
const DEEP_TONE_MIN_WAIT_MS = 20_000;
const DEEP_TONE_WAIT_SPREAD_MS = 25_000;
const PLUCK_FLOOR = 0.0001;
const PLUCK_TAIL_S = 0.05;

/** Four seconds of brown noise: a leaky walk of white noise, lifted back to a useful level. */
export function makeBrownNoiseBuffer(ctx: BaseAudioContext, random: () => number): AudioBuffer | undefined {
  const length = Math.max(1, Math.floor(ctx.sampleRate * NOISE_SECONDS));
  const buffer = made(() => ctx.createBuffer(1, length, ctx.sampleRate));
  const data = buffer && made(() => buffer.getChannelData(0));
  if (!buffer || !data) return undefined;
  let last = 0;
  for (let i = 0; i < length; i += 1) {
    const white = random() * 2 - 1;
    last = (last + 0.02 * white) / 1.02;
    data[i] = last * 3.5;
  }
  return buffer;
}

/** The running rumble; the deep-tone timer is the handle's concern. */
export interface AmbienceGraph {
  noiseSrc: AudioBufferSourceNode;
  rumbleGain: GainNode;
  lfo: OscillatorNode;
  lfoGain: GainNode;
}

/** Starts the filtered, slowly breathing noise bed; nothing when a node cannot be made. */
export function buildAmbience(
  ctx: BaseAudioContext,
  destination: AudioNode,
  random: () => number,
): AmbienceGraph | undefined {
  const noiseSrc = made(() => ctx.createBufferSource());
  const filter = made(() => ctx.createBiquadFilter());
  const rumbleGain = made(() => ctx.createGain());
  const lfo = made(() => ctx.createOscillator());
  const lfoGain = made(() => ctx.createGain());
  if (!noiseSrc || !filter || !rumbleGain || !lfo || !lfoGain) return undefined;
  const buffer = makeBrownNoiseBuffer(ctx, random);
  quietly(() => {
    noiseSrc.buffer = buffer ?? null;
    noiseSrc.loop = true;
  });
  quietly(() => {
    filter.type = 'lowpass';
    filter.frequency.value = RUMBLE_CUTOFF_HZ;
  });
  quietly(() => {
    rumbleGain.gain.value = RUMBLE_GAIN;
  });
  quietly(() => {
    lfo.type = 'sine';
    lfo.frequency.value = SWELL_HZ;
  });
  quietly(() => {
    lfoGain.gain.value = SWELL_DEPTH;
  });
  quietly(() => noiseSrc.connect(filter));
  quietly(() => filter.connect(rumbleGain));
  quietly(() => rumbleGain.connect(destination));
  quietly(() => lfo.connect(lfoGain));
  quietly(() => lfoGain.connect(rumbleGain.gain));
  quietly(() => noiseSrc.start());
  quietly(() => lfo.start());
  return { noiseSrc, rumbleGain, lfo, lfoGain };
}

function stopAmbience(graph: AmbienceGraph): void {
  quietly(() => graph.noiseSrc.stop());
  quietly(() => graph.lfo.stop());
  quietly(() => graph.noiseSrc.disconnect());
  quietly(() => graph.lfo.disconnect());
  quietly(() => graph.lfoGain.disconnect());
  quietly(() => graph.rumbleGain.disconnect());
}

/** A sine into its own gain straight to the destination, dropped from the graph once it has ended. */
function voice(
  ctx: BaseAudioContext,
  destination: AudioNode,
  frequency: number,
): { osc: OscillatorNode; gain: GainNode } | undefined {
  const osc = made(() => ctx.createOscillator());
  const gain = made(() => ctx.createGain());
  if (!osc || !gain) return undefined;
  quietly(() => {
    osc.type = 'sine';
    osc.frequency.value = frequency;
  });
  quietly(() => {
    osc.onended = () => {
      quietly(() => osc.disconnect());
      quietly(() => gain.disconnect());
    };
  });
  quietly(() => osc.connect(gain));
  quietly(() => gain.connect(destination));
  return { osc, gain };
}

/** One slow swell of a low sine, apart from the rumble's filter. */
export function playDeepTone(ctx: BaseAudioContext, destination: AudioNode, random: () => number): void {
  const frequency = 60 + random() * 30;
  const attack = 3 + random() * 2;
  const release = 4 + random() * 3;
  const sound = voice(ctx, destination, frequency);
  if (!sound) return;
  const { osc, gain } = sound;
  const now = ctx.currentTime;
  const held = now + attack + DEEP_TONE_HOLD_S;
  const end = held + release;
  quietly(() => gain.gain.setValueAtTime(0, now));
  quietly(() => gain.gain.linearRampToValueAtTime(DEEP_TONE_PEAK, now + attack));
  quietly(() => gain.gain.setValueAtTime(DEEP_TONE_PEAK, held));
  quietly(() => gain.gain.linearRampToValueAtTime(0, end));
  quietly(() => osc.start(now));
  quietly(() => osc.stop(end + DEEP_TONE_TAIL_S));
}

export type Pluck = readonly [frequency: number, delay: number, duration: number, peak: number];

export const THOCK: readonly Pluck[] = [[72, 0, 0.09, 0.05]];
/** A low note, then the fifth above it. */
export const CHIME: readonly Pluck[] = [
  [196, 0, 0.5, 0.035],
  [294, 0.12, 0.6, 0.03],
];

export function pluck(
  ctx: BaseAudioContext,
  destination: AudioNode,
  frequency: number,
  delay: number,
  duration: number,
  peak: number,
): void {
  const sound = voice(ctx, destination, frequency);
  if (!sound) return;
  const { osc, gain } = sound;
  const t0 = ctx.currentTime + delay;
  quietly(() => gain.gain.setValueAtTime(0, t0));
  quietly(() => gain.gain.linearRampToValueAtTime(peak, t0 + 0.15 * duration));
  quietly(() => gain.gain.exponentialRampToValueAtTime(PLUCK_FLOOR, t0 + duration));
  quietly(() => osc.start(t0));
  quietly(() => osc.stop(t0 + duration + PLUCK_TAIL_S));
}

export function playCue(ctx: BaseAudioContext, destination: AudioNode, cue: readonly Pluck[]): void {
  for (const [frequency, delay, duration, peak] of cue) {
    pluck(ctx, destination, frequency, delay, duration, peak);
  }
}

export type AudioContextCtor = new () => AudioContext;
type TimerId = unknown;

/** What the handle needs from the platform, so that it can run against a stand-in. */
export interface AbyssAudioEnvironment {
  AudioContextCtor: AudioContextCtor;
  storage?: Storage | undefined;
  random?: () => number;
  setTimeout?: (callback: () => void, ms: number) => TimerId;
  clearTimeout?: (id: TimerId) => void;
}

interface Ambience extends AmbienceGraph {
  deepToneTimer: TimerId | undefined;
}

function isRunning(ctx: BaseAudioContext): boolean {
  try {
    return ctx.state === 'running';
  } catch {
    return false;
  }
}

export function createAbyssAudioWith(env: AbyssAudioEnvironment): AbyssAudioHandle {
  const { AudioContextCtor, storage } = env;
  const random = env.random ?? Math.random;
  // Looked up at each use so that a test's fake clock, installed later, still applies.
  const setTimer =
    env.setTimeout ?? ((callback: () => void, ms: number) => globalThis.setTimeout(callback, ms));
  const clearTimer =
    env.clearTimeout ?? ((id: TimerId) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>));

  let context: AudioContext | undefined;
  let muted = getStoredMutePreference(storage);
  let ambience: Ambience | undefined;
  let torn = false;

  const ensureContext = (): AudioContext | undefined => {
    if (torn) return undefined;
    context ??= made(() => new AudioContextCtor());
    return context;
  };

  /** The context, when a sound made now would be heard. */
  const audible = (): AudioContext | undefined =>
    !torn && !muted && context !== undefined && isRunning(context) ? context : undefined;

  const scheduleDeepTone = (current: Ambience): void => {
    quietly(() => {
      current.deepToneTimer = setTimer(
        () => {
          current.deepToneTimer = undefined;
          const ctx = audible();
          if (ctx) quietly(() => playDeepTone(ctx, ctx.destination, random));
          // A torn-down ambience is no longer current, so its schedule ends here.
          if (ambience === current) scheduleDeepTone(current);
        },
        DEEP_TONE_MIN_WAIT_MS + random() * DEEP_TONE_WAIT_SPREAD_MS,
      );
    });
  };

  const startAmbience = (): void => {
    const ctx = context;
    if (torn || muted || ambience || !ctx) return;
    const graph = made(() => buildAmbience(ctx, ctx.destination, random));
    if (!graph) return;
    const current: Ambience = { ...graph, deepToneTimer: undefined };
    ambience = current;
    scheduleDeepTone(current);
  };

  const teardownAmbience = (): void => {
    const current = ambience;
    if (!current) return;
    // Forgotten first, so a tone timer already firing does not schedule again.
    ambience = undefined;
    if (current.deepToneTimer !== undefined) quietly(() => clearTimer(current.deepToneTimer));
    current.deepToneTimer = undefined;
    stopAmbience(current);
  };

  const cue = (plucks: readonly Pluck[]): void => {
    const ctx = audible();
    if (ctx) playCue(ctx, ctx.destination, plucks);
  };

  return {
    start: () => {
      const ctx = ensureContext();
      if (!ctx) return;
      quietly(() => ctx.resume());
      startAmbience();
    },
    setMuted: (next) => {
      muted = next;
      persistMutePreference(next, storage);
      if (torn) return;
      if (next) {
        teardownAmbience();
        const ctx = context;
        if (ctx) quietly(() => ctx.suspend());
        return;
      }
      const ctx = ensureContext();
      if (!ctx) return;
      quietly(() => ctx.resume());
      startAmbience();
    },
    thock: () => cue(THOCK),
    chime: () => cue(CHIME),
    teardown: () => {
      if (torn) return;
      torn = true;
      teardownAmbience();
      const ctx = context;
      context = undefined;
      if (ctx) quietly(() => ctx.close());
    },
  };
}

export function createAbyssAudio(storage: Storage | undefined = pageStorage()): AbyssAudioHandle {
  const scope = globalThis as { AudioContext?: AudioContextCtor; webkitAudioContext?: AudioContextCtor };
  const AudioContextCtor = scope.AudioContext ?? scope.webkitAudioContext;
  return AudioContextCtor ? createAbyssAudioWith({ AudioContextCtor, storage }) : silentHandle;
}
