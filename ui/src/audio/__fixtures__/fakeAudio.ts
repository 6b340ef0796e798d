// A stand-in for the Web Audio graph that records what was built, connected,
// scheduled, started and stopped. One named operation can be made to fail:
// synchronous ones throw, the context's promise-giving ones reject.

import type { AudioContextCtor } from '../abyssAudio.ts';

export type FailingOperation =
  | 'construct'
  | 'resume'
  | 'suspend'
  | 'close'
  | 'createBuffer'
  | 'createBufferSource'
  | 'createBiquadFilter'
  | 'createGain'
  | 'createOscillator'
  | 'connect'
  | 'disconnect'
  | 'start'
  | 'stop'
  | 'setValueAtTime'
  | 'linearRampToValueAtTime'
  | 'exponentialRampToValueAtTime';

export type ParamEvent = [kind: 'set' | 'linear' | 'exponential', value: number, time: number];

export class FakeParam {
  readonly events: ParamEvent[] = [];
  constructor(
    private readonly ctx: FakeAudioContext,
    public value: number,
  ) {}
  private record(operation: FailingOperation, event: ParamEvent): this {
    this.ctx.check(operation);
    this.events.push(event);
    return this;
  }
  setValueAtTime(value: number, time: number): this {
    return this.record('setValueAtTime', ['set', value, time]);
  }
  linearRampToValueAtTime(value: number, time: number): this {
    return this.record('linearRampToValueAtTime', ['linear', value, time]);
  }
  exponentialRampToValueAtTime(value: number, time: number): this {
    return this.record('exponentialRampToValueAtTime', ['exponential', value, time]);
  }
}

export interface FakeBuffer {
  numberOfChannels: number;
  length: number;
  sampleRate: number;
  data: Float32Array;
  getChannelData(channel: number): Float32Array;
}

export type NodeKind = 'destination' | 'bufferSource' | 'biquad' | 'gain' | 'oscillator';

export class FakeNode {
  readonly outputs: (FakeNode | FakeParam)[] = [];
  disconnected = false;
  started: number | undefined;
  stopped: number | undefined;
  onended: (() => void) | null = null;
  type = '';
  loop = false;
  buffer: FakeBuffer | null = null;
  readonly frequency: FakeParam;
  readonly Q: FakeParam;
  readonly gain: FakeParam;

  constructor(
    private readonly ctx: FakeAudioContext,
    readonly kind: NodeKind,
  ) {
    // The standard's defaults, so a test sees what the code left untouched.
    this.frequency = new FakeParam(ctx, kind === 'biquad' ? 350 : 440);
    this.Q = new FakeParam(ctx, 1);
    this.gain = new FakeParam(ctx, 1);
    if (kind === 'oscillator') this.type = 'sine';
    if (kind === 'biquad') this.type = 'lowpass';
  }
  connect<T extends FakeNode | FakeParam>(target: T): T {
    this.ctx.check('connect');
    this.outputs.push(target);
    return target;
  }
  disconnect(): void {
    this.ctx.check('disconnect');
    this.disconnected = true;
  }
  start(when = 0): void {
    this.ctx.check('start');
    this.started = when;
  }
  stop(when = 0): void {
    this.ctx.check('stop');
    this.stopped = when;
  }
  /** What the platform does once a stopped source has played out. */
  end(): void {
    this.onended?.();
  }
}

export class FakeAudioContext {
  state: AudioContextState = 'suspended';
  currentTime = 0;
  readonly nodes: FakeNode[] = [];
  /** resume, suspend and close, in the order asked. */
  readonly calls: string[] = [];
  readonly destination: FakeNode;

  constructor(
    readonly sampleRate: number,
    private readonly failing: FailingOperation | undefined,
  ) {
    this.check('construct');
    this.destination = new FakeNode(this, 'destination');
  }

  check(operation: FailingOperation): void {
    if (operation === this.failing) throw new Error(`${operation} refused`);
  }

  private settle(operation: 'resume' | 'suspend' | 'close', next: AudioContextState): Promise<void> {
    this.calls.push(operation);
    if (operation === this.failing) return Promise.reject(new Error(`${operation} refused`));
    this.state = next;
    return Promise.resolve();
  }
  resume(): Promise<void> {
    return this.settle('resume', 'running');
  }
  suspend(): Promise<void> {
    return this.settle('suspend', 'suspended');
  }
  close(): Promise<void> {
    return this.settle('close', 'closed');
  }

  createBuffer(numberOfChannels: number, length: number, sampleRate: number): FakeBuffer {
    this.check('createBuffer');
    const data = new Float32Array(length);
    return { numberOfChannels, length, sampleRate, data, getChannelData: () => data };
  }
  private node(operation: FailingOperation, kind: NodeKind): FakeNode {
    this.check(operation);
    const node = new FakeNode(this, kind);
    this.nodes.push(node);
    return node;
  }
  createBufferSource(): FakeNode {
    return this.node('createBufferSource', 'bufferSource');
  }
  createBiquadFilter(): FakeNode {
    return this.node('createBiquadFilter', 'biquad');
  }
  createGain(): FakeNode {
    return this.node('createGain', 'gain');
  }
  createOscillator(): FakeNode {
    return this.node('createOscillator', 'oscillator');
  }

  of(kind: NodeKind): FakeNode[] {
    return this.nodes.filter((node) => node.kind === kind);
  }
  /** The node that `source` feeds, when it feeds exactly one node. */
  fed(source: FakeNode): FakeNode {
    const [target, ...more] = source.outputs;
    if (!(target instanceof FakeNode) || more.length > 0)
      throw new Error(`${source.kind} feeds no single node`);
    return target;
  }
}

export interface FakeAudio {
  Ctor: AudioContextCtor;
  /** Every context made, oldest first. */
  contexts: FakeAudioContext[];
}

export function fakeAudio(options: { sampleRate?: number; failing?: FailingOperation } = {}): FakeAudio {
  const contexts: FakeAudioContext[] = [];
  const { sampleRate = 8000, failing } = options;
  class Ctor extends FakeAudioContext {
    constructor() {
      super(sampleRate, failing);
      contexts.push(this);
    }
  }
  return { Ctor: Ctor as unknown as AudioContextCtor, contexts };
}
