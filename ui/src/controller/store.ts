// The controller's one record of state with its listeners, and the timers every
// part of the controller runs on. A change made while the parts react to
// another is folded into the same emission, so views see one settled state.

import { derive } from './derive.ts';
import type { ControllerDeps, GameState, StoredState } from './state.ts';

type TimerHandle = ReturnType<typeof setTimeout>;

/** A repeating task: runs at once, then every period until stopped. */
export interface Poll {
  stop(): void;
}

export class GameStore {
  private current: GameState;
  private readonly listeners = new Set<() => void>();
  private readonly timers = new Set<TimerHandle>();
  private settling = false;
  private dirty = false;
  private destroyedFlag = false;
  /** Called after every change until nothing more changes; each part starts or stops its tasks there. */
  react: () => void = () => {};

  constructor(
    readonly deps: ControllerDeps,
    initial: StoredState,
  ) {
    this.current = { ...initial, ...derive(initial, deps.clock.now(), null) };
  }

  get destroyed(): boolean {
    return this.destroyedFlag;
  }

  getSnapshot = (): GameState => this.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get state(): GameState {
    return this.current;
  }

  set(patch: Partial<StoredState>): void {
    if (this.destroyedFlag) return;
    const next = { ...this.current, ...patch };
    this.current = { ...next, ...derive(next, this.deps.clock.now(), this.current) };
    this.dirty = true;
    if (!this.settling) this.settle(() => {});
  }

  /** Runs `changes` and the reactions they cause, then tells the listeners once. */
  batch(changes: () => void): void {
    if (this.settling) changes();
    else this.settle(changes);
  }

  private settle(changes: () => void): void {
    this.settling = true;
    try {
      changes();
      while (this.dirty) {
        this.dirty = false;
        this.react();
      }
    } finally {
      this.settling = false;
    }
    for (const listener of [...this.listeners]) listener();
  }

  after(ms: number, fn: () => void): TimerHandle {
    const handle = this.deps.clock.setTimeout(() => {
      this.timers.delete(handle);
      if (!this.destroyedFlag) fn();
    }, ms);
    this.timers.add(handle);
    return handle;
  }

  cancel(handle: TimerHandle): void {
    this.deps.clock.clearTimeout(handle);
    this.timers.delete(handle);
  }

  /** Runs `task` at once and then every `periodMs` after the previous run was scheduled. */
  poll(periodMs: number, task: () => Promise<void> | void): Poll {
    let stopped = false;
    let handle: TimerHandle | null = null;
    const run = (): void => {
      if (stopped || this.destroyedFlag) return;
      handle = this.after(periodMs, run);
      void task();
    };
    run();
    return {
      stop: () => {
        stopped = true;
        if (handle !== null) this.cancel(handle);
      },
    };
  }

  /** Stops every timer and forgets the listeners; later changes are ignored. */
  destroy(): void {
    this.destroyedFlag = true;
    for (const handle of this.timers) this.deps.clock.clearTimeout(handle);
    this.timers.clear();
    this.listeners.clear();
  }
}
