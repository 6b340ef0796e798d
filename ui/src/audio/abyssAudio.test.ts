import { setImmediate as settle } from 'node:timers/promises';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  SOUND_KEY,
  createAbyssAudio,
  createAbyssAudioWith,
  getStoredMutePreference,
  makeBrownNoiseBuffer,
  silentHandle,
  type AbyssAudioHandle,
} from './abyssAudio.ts';
import {
  fakeAudio,
  type FailingOperation,
  type FakeAudio,
  type FakeAudioContext,
  type FakeNode,
} from './__fixtures__/fakeAudio.ts';

function memoryStorage(initial?: string): Storage {
  const items = new Map<string, string>(initial === undefined ? [] : [[SOUND_KEY, initial]]);
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    key: (index) => [...items.keys()][index] ?? null,
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

const brokenStorage = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('denied');
  },
} as unknown as Storage;

interface Rig {
  handle: AbyssAudioHandle;
  storage: Storage;
  audio: FakeAudio;
  /** The one context made so far. */
  ctx: () => FakeAudioContext;
}

// With random fixed at 0.5: a tone every 32.5 s, at 75 Hz, 4 s attack, 5.5 s release.
function rig(options: { stored?: string; failing?: FailingOperation; storage?: Storage } = {}): Rig {
  const storage = options.storage ?? memoryStorage(options.stored);
  const audio = fakeAudio({ failing: options.failing });
  const handle = createAbyssAudioWith({ AudioContextCtor: audio.Ctor, storage, random: () => 0.5 });
  const ctx = () => {
    expect(audio.contexts).toHaveLength(1);
    return audio.contexts[0]!;
  };
  return { handle, storage, audio, ctx };
}

const TONE_WAIT_MS = 32_500;

/** Oscillators beyond the ambience's swell: the tones and cues that were played. */
function voices(ctx: FakeAudioContext, lfo?: FakeNode): FakeNode[] {
  return ctx.of('oscillator').filter((osc) => osc !== lfo && osc.frequency.value !== 0.035);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('stored mute preference', () => {
  it.each([
    ['"muted"', memoryStorage('muted'), true],
    ['"Muted"', memoryStorage('Muted'), false],
    ['"on"', memoryStorage('on'), false],
    ['absent', memoryStorage(), false],
    ['unreadable storage', brokenStorage, false],
    ['no storage', undefined, false],
  ])('%s reads as muted=%s', (_label, storage, muted) => {
    expect(getStoredMutePreference(storage)).toBe(muted);
  });

  it('is written at every setMuted, and a failed write is ignored', () => {
    const { handle, storage } = rig();
    handle.setMuted(true);
    expect(storage.getItem(SOUND_KEY)).toBe('muted');
    handle.setMuted(false);
    expect(storage.getItem(SOUND_KEY)).toBe('on');
    expect(() => rig({ storage: brokenStorage }).handle.setMuted(true)).not.toThrow();
  });
});

describe('platform', () => {
  it('is the silent handle without an audio context', () => {
    expect(createAbyssAudio(memoryStorage())).toBe(silentHandle);
  });

  it.each(['AudioContext', 'webkitAudioContext'])('uses %s when offered', (name) => {
    const audio = fakeAudio();
    vi.stubGlobal(name, audio.Ctor);
    createAbyssAudio(memoryStorage()).start();
    expect(audio.contexts).toHaveLength(1);
  });
});

describe('ambience', () => {
  it('is a filtered, looping brown noise whose loudness breathes, with no deep tone yet', () => {
    const { handle, ctx } = rig();
    handle.start();
    const c = ctx();
    expect(c.calls).toEqual(['resume']);
    const [noise] = c.of('bufferSource');
    expect(c.of('bufferSource')).toHaveLength(1);
    expect(noise!.loop).toBe(true);
    expect(noise!.buffer!.length).toBe(8000 * 4);
    expect(noise!.started).toBe(0);

    const filter = c.fed(noise!);
    expect([filter.kind, filter.type, filter.frequency.value, filter.Q.value]).toEqual([
      'biquad',
      'lowpass',
      120,
      1,
    ]);
    const rumble = c.fed(filter);
    expect([rumble.kind, rumble.gain.value]).toEqual(['gain', 0.02]);
    expect(c.fed(rumble)).toBe(c.destination);

    const [lfo] = c.of('oscillator');
    expect(c.of('oscillator')).toHaveLength(1);
    expect([lfo!.type, lfo!.frequency.value, lfo!.started]).toEqual(['sine', 0.035, 0]);
    const swell = c.fed(lfo!);
    expect(swell.gain.value).toBe(0.01);
    expect(swell.outputs).toEqual([rumble.gain]);
  });

  it('is built once however often start is called', () => {
    const { handle, ctx } = rig();
    handle.start();
    handle.start();
    expect(ctx().of('bufferSource')).toHaveLength(1);
  });

  it('noise follows the leaky walk over four seconds of samples', () => {
    const values = [0.75, 0.75, 0, 0.5];
    let i = 0;
    const ctx = new (fakeAudio({ sampleRate: 1 }).Ctor)() as unknown as BaseAudioContext;
    const buffer = makeBrownNoiseBuffer(ctx, () => values[i++ % values.length]!)!;
    expect(buffer.length).toBe(4);
    const data = buffer.getChannelData(0);
    [0.0343137, 0.0679546, -0.0020053, -0.0019659].forEach((sample, j) =>
      expect(data[j]).toBeCloseTo(sample, 6),
    );
  });

  it.each([
    [44_100, 176_400],
    [0.1, 1],
  ])('noise at %s Hz has %i samples', (sampleRate, length) => {
    const ctx = new (fakeAudio({ sampleRate }).Ctor)() as unknown as BaseAudioContext;
    expect(makeBrownNoiseBuffer(ctx, () => 0.5)!.length).toBe(length);
  });
});

describe('deep tone', () => {
  it('swells a low sine straight to the output, drops it when ended, and comes again', () => {
    const { handle, ctx } = rig();
    handle.start();
    const c = ctx();
    c.currentTime = 10;
    vi.advanceTimersByTime(TONE_WAIT_MS - 1);
    expect(voices(c)).toHaveLength(0);
    vi.advanceTimersByTime(1);

    const [tone] = voices(c);
    expect(voices(c)).toHaveLength(1);
    expect([tone!.type, tone!.frequency.value, tone!.started, tone!.stopped]).toEqual(['sine', 75, 10, 22]);
    const gain = c.fed(tone!);
    expect(c.fed(gain)).toBe(c.destination);
    expect(gain.gain.events).toEqual([
      ['set', 0, 10],
      ['linear', 0.03, 14],
      ['set', 0.03, 16],
      ['linear', 0, 21.5],
    ]);
    tone!.end();
    expect([tone!.disconnected, gain.disconnected]).toEqual([true, true]);

    vi.advanceTimersByTime(TONE_WAIT_MS);
    expect(voices(c)).toHaveLength(2);
  });

  it('is skipped while the context is suspended, but the schedule keeps running', () => {
    const { handle, ctx } = rig();
    handle.start();
    const c = ctx();
    c.state = 'suspended';
    vi.advanceTimersByTime(TONE_WAIT_MS);
    expect(voices(c)).toHaveLength(0);
    c.state = 'running';
    vi.advanceTimersByTime(TONE_WAIT_MS);
    expect(voices(c)).toHaveLength(1);
  });
});

describe('mute', () => {
  it('tears the ambience down and cancels its tone; unmuting builds a fresh one at once', () => {
    const { handle, ctx } = rig();
    handle.start();
    const c = ctx();
    const [noise] = c.of('bufferSource');
    const [lfo] = c.of('oscillator');
    const swell = c.fed(lfo!);
    const rumble = c.fed(c.fed(noise!));

    handle.setMuted(true);
    expect([noise!.stopped, lfo!.stopped]).toEqual([0, 0]);
    expect([noise, lfo, swell, rumble].map((node) => node!.disconnected)).toEqual([true, true, true, true]);
    expect(c.calls).toEqual(['resume', 'suspend']);
    expect(vi.getTimerCount()).toBe(0);
    c.state = 'running'; // a suspend still on its way must not let a tone through
    vi.advanceTimersByTime(10 * TONE_WAIT_MS);
    expect(voices(c, lfo)).toHaveLength(0);

    handle.setMuted(false);
    expect(c.calls).toEqual(['resume', 'suspend', 'resume']);
    expect(c.of('bufferSource')).toHaveLength(2);
    expect(c.of('bufferSource')[1]!.started).toBe(0);
    vi.advanceTimersByTime(TONE_WAIT_MS);
    expect(voices(c, lfo)).toHaveLength(1);
  });

  it('stored "muted": start makes and resumes the context but no ambience', () => {
    const { handle, ctx } = rig({ stored: 'muted' });
    handle.start();
    expect(ctx().calls).toEqual(['resume']);
    expect(ctx().nodes).toHaveLength(0);
    handle.setMuted(false);
    expect(ctx().of('bufferSource')).toHaveLength(1);
  });

  it('no context exists before the first start or unmute', () => {
    const { handle, audio, storage } = rig();
    getStoredMutePreference(storage);
    handle.thock();
    handle.chime();
    handle.setMuted(true);
    expect(audio.contexts).toHaveLength(0);
    handle.setMuted(false);
    expect(audio.contexts).toHaveLength(1);
  });
});

describe('cues', () => {
  it.each([
    ['thock', [[72, 0, 0.09, 0.05]]],
    [
      'chime',
      [
        [196, 0, 0.5, 0.035],
        [294, 0.12, 0.6, 0.03],
      ],
    ],
  ] as const)('%s plucks sines straight to the output', (cue, plucks) => {
    const { handle, ctx } = rig();
    handle.start();
    const c = ctx();
    c.currentTime = 3;
    handle[cue]();
    const played = voices(c);
    expect(played).toHaveLength(plucks.length);
    plucks.forEach(([frequency, delay, duration, peak], i) => {
      const osc = played[i]!;
      const t0 = 3 + delay;
      expect([osc.type, osc.frequency.value, osc.started]).toEqual(['sine', frequency, t0]);
      expect(osc.stopped).toBeCloseTo(t0 + duration + 0.05, 9);
      const gain = c.fed(osc);
      expect(c.fed(gain)).toBe(c.destination);
      const [set, rise, fall] = gain.gain.events;
      expect(gain.gain.events).toHaveLength(3);
      expect(set).toEqual(['set', 0, t0]);
      expect(rise!.slice(0, 2)).toEqual(['linear', peak]);
      expect(rise![2]).toBeCloseTo(t0 + 0.15 * duration, 9);
      expect(fall!.slice(0, 2)).toEqual(['exponential', 0.0001]);
      expect(fall![2]).toBeCloseTo(t0 + duration, 9);
      osc.end();
      expect([osc.disconnected, gain.disconnected]).toEqual([true, true]);
    });
  });

  it.each<[string, (rig: Rig) => void]>([
    ['before any gesture', () => {}],
    [
      'while muted',
      ({ handle }) => {
        handle.start();
        handle.setMuted(true);
      },
    ],
    [
      'while the context is suspended',
      ({ handle, ctx }) => {
        handle.start();
        ctx().state = 'suspended';
      },
    ],
    [
      'after teardown',
      ({ handle }) => {
        handle.start();
        handle.teardown();
      },
    ],
  ])('are silent %s, and not played later', (_label, arrange) => {
    const r = rig();
    arrange(r);
    r.handle.thock();
    r.handle.chime();
    r.handle.start();
    r.handle.setMuted(false);
    for (const c of r.audio.contexts) expect(voices(c)).toHaveLength(0);
  });
});

describe('teardown', () => {
  it('happens once; afterwards setMuted only records the preference', () => {
    const { handle, ctx, audio, storage } = rig();
    handle.start();
    const c = ctx();
    const [noise] = c.of('bufferSource');
    handle.teardown();
    handle.teardown();
    expect(noise!.stopped).toBe(0);
    expect(c.calls).toEqual(['resume', 'close']);
    vi.advanceTimersByTime(10 * TONE_WAIT_MS);

    handle.setMuted(true);
    expect(storage.getItem(SOUND_KEY)).toBe('muted');
    handle.setMuted(false);
    handle.start();
    handle.thock();
    expect(storage.getItem(SOUND_KEY)).toBe('on');
    expect(audio.contexts).toEqual([c]);
    expect(c.calls).toEqual(['resume', 'close']);
    expect(c.nodes).toHaveLength(5);
  });
});

describe('failures of the graph', () => {
  it.each<FailingOperation>([
    'construct',
    'resume',
    'suspend',
    'close',
    'createBuffer',
    'createBufferSource',
    'createBiquadFilter',
    'createGain',
    'createOscillator',
    'connect',
    'disconnect',
    'start',
    'stop',
    'setValueAtTime',
    'linearRampToValueAtTime',
    'exponentialRampToValueAtTime',
  ])('a failing %s is swallowed through a whole session', async (failing) => {
    const { handle, audio, storage } = rig({ failing });
    expect(() => {
      handle.start();
      handle.thock();
      handle.chime();
      vi.advanceTimersByTime(2 * TONE_WAIT_MS);
      for (const c of audio.contexts) for (const osc of c.of('oscillator')) osc.end();
      handle.setMuted(true);
      handle.setMuted(false);
      handle.teardown();
      handle.setMuted(true);
    }).not.toThrow();
    expect(storage.getItem(SOUND_KEY)).toBe('muted');
    // A rejected resume, suspend or close must not surface as an unhandled rejection.
    await settle();
  });

  it('a refused filter leaves the rumble unbuilt and unstarted, while cues still sound', () => {
    const { handle, ctx } = rig({ failing: 'createBiquadFilter' });
    handle.start();
    const c = ctx();
    expect(c.nodes.every((node) => node.started === undefined && node.outputs.length === 0)).toBe(true);
    handle.thock();
    expect(voices(c).filter((osc) => osc.started !== undefined)).toHaveLength(1);
  });
});
