// Moves and heartbeats: the one submission in flight (a founding, a move or a
// heartbeat), its status line, the heartbeat check, and the fold's verdicts on
// this run's own moves turned into the player's words.

import {
  HB_CAP_PER_DAY,
  formatMove,
  targetPrefix,
  utcDay,
  type ClaimState,
  type ParsedMove,
  type StructureKind,
} from '../engine/skarrowEngine.ts';
import type { DescentDirector } from '../onboarding/descentDirector.ts';
import type { Flashes } from './flashes.ts';
import { outcomeMessage } from './gameRules.ts';
import { catchingUp } from './nodeSync.ts';
import { FIRST_FARM_FLAVOR, moveRecord, pickFlavor, type MoveRecord } from './moves.ts';
import type { GameStore, Poll } from './store.ts';
import {
  BEACON_RING_MS,
  CLAIM_BLOOM_MS,
  HEARTBEAT_CHECK_MS,
  HEARTBEAT_INTERVAL_MS,
  messageOf,
  type GameState,
  type MoveStatus,
} from './state.ts';
import type { Watching } from './watching.ts';
import { FAILURES } from '../text/words.ts';

export class Submissions {
  private busy = false;
  private heartbeatPoll: Poll | null = null;
  private readonly ownSubmitted = new Set<string>();
  private readonly notified = new Set<string>();

  constructor(
    private readonly store: GameStore,
    private readonly watching: Watching,
    private readonly flashes: Flashes,
    private readonly descent: DescentDirector,
  ) {}

  /** Founds a claim at the chosen spot under the typed name. */
  async onFound(): Promise<void> {
    const s = this.store.state;
    const name = s.foundName.trim();
    if (s.auth === null || s.identity === null || s.foundPos === null || !s.spacingOk || name === '') return;
    if (this.busy || catchingUp(s.sync)) return;
    this.busy = true;
    this.descent.foundClicked();
    this.store.set({ moveStatus: this.status(moveRecord('found')) });
    try {
      await this.store.deps.chain.foundClaim(s.auth, s.identity, name, s.foundPos.x, s.foundPos.y);
      await this.watching.refreshMap();
      if (this.store.destroyed) return;
      this.store.set({ error: null });
      this.flashes.flag('claimBloom', CLAIM_BLOOM_MS);
      this.store.deps.audio.chime();
    } catch (error) {
      this.store.set({ error: messageOf(error) ?? FAILURES.foundFailed });
      this.descent.foundFailed();
    } finally {
      this.busy = false;
      this.store.set({ moveStatus: null });
    }
  }

  onBuild(kind: StructureKind): Promise<void> {
    const move = { verb: 'build', kind } as const;
    this.cue(move);
    if (kind === 'beacon') this.flashes.flag('beaconJustBuilt', BEACON_RING_MS);
    const guided = kind === 'farm' && this.store.state.myClaim !== null && this.descent.farmBuilt();
    return this.submit(move, guided ? FIRST_FARM_FLAVOR : null);
  }

  onTend(index: number): Promise<void> {
    const move = { verb: 'tend', index } as const;
    this.cue(move);
    return this.submit(move);
  }

  onHarvest(): Promise<void> {
    return this.submit({ verb: 'harvest' });
  }

  async onExpedition(): Promise<void> {
    const s = this.store.state;
    if (s.selectedClaimId === null) return;
    const targetId = s.selectedClaimId;
    const target = s.selectedEntry?.header ?? s.selectedState?.header;
    const move = {
      verb: 'expedition',
      target: targetPrefix(targetId),
      tx: target?.x ?? 0,
      ty: target?.y ?? 0,
    } as const;
    this.cue(move);
    if (target === undefined) return;
    const submitted = this.submit(move);
    if (s.auth !== null) this.store.deps.chain.requestClaimContent(s.auth, targetId).catch(() => {});
    this.descent.expeditionSent(targetId);
    return submitted;
  }

  /** Sends a heartbeat when one is due: four hours after the last accepted one, under the day's cap. */
  async heartbeatTick(): Promise<void> {
    const s = this.store.state;
    if (s.auth === null || s.identity === null || s.myClaim === null || s.ownState === null || this.busy)
      return;
    const now = this.store.deps.clock.now();
    if ((s.ownState.heartbeatDays[utcDay(now)] ?? 0) >= HB_CAP_PER_DAY) return;
    let last = -Infinity;
    for (const move of s.ownState.moves) {
      if (move.op === 'heartbeat' && move.outcome === 'ok' && move.ms > last) last = move.ms;
    }
    if (now - last < HEARTBEAT_INTERVAL_MS) return;
    return this.submit({ verb: 'heartbeat' });
  }

  /** The heartbeat check runs while the node, the identity and an own claim are known. */
  react(s: GameState): void {
    const due = s.auth !== null && s.identity !== null && s.myClaim !== null;
    if (due && this.heartbeatPoll === null) {
      this.heartbeatPoll = this.store.poll(HEARTBEAT_CHECK_MS, () => this.heartbeatTick());
    } else if (!due && this.heartbeatPoll !== null) {
      this.heartbeatPoll.stop();
      this.heartbeatPoll = null;
    }
  }

  stop(): void {
    this.heartbeatPoll?.stop();
  }

  /** The verdicts on this run's own moves that `state` folds for the first time, in fold order. */
  verdicts(state: ClaimState): string[] {
    const messages: string[] = [];
    for (const move of state.moves) {
      if (!this.ownSubmitted.has(move.contentId) || this.notified.has(move.contentId)) continue;
      this.notified.add(move.contentId);
      const message = outcomeMessage(move.outcome);
      if (message !== null) messages.push(message);
    }
    return messages;
  }

  private cue(move: ParsedMove): void {
    if (moveRecord(move).cue === 'thock') this.store.deps.audio.thock();
  }

  /**
   * The one submission in flight: mines, signs and sends a move on the own claim, then sets
   * the hold's target. Its record says whether the lantern pulses and whether a failure
   * reaches the banner (a success then clears it).
   */
  private async submit(move: ParsedMove, flavor: string | null = null): Promise<void> {
    const s = this.store.state;
    if (s.auth === null || s.identity === null || s.myClaim === null || this.busy || catchingUp(s.sync))
      return;
    const record = moveRecord(move);
    this.busy = true;
    this.store.set({
      moveStatus: this.status(record, flavor),
      ...(record.lantern ? { lanternPulse: true } : {}),
    });
    try {
      const id = await this.store.deps.chain.submitSkarrowMove(
        s.auth,
        s.identity,
        s.myClaim.claimId,
        formatMove(move),
      );
      this.ownSubmitted.add(id);
      this.watching.awaitMoves((this.store.state.ownState?.moves.length ?? 0) + 1);
      if (record.reportsFailure) this.store.set({ error: null });
    } catch (error) {
      if (record.reportsFailure) this.store.set({ error: messageOf(error) ?? FAILURES.moveFailed });
    } finally {
      this.busy = false;
      this.store.set({ moveStatus: null, ...(record.lantern ? { lanternPulse: false } : {}) });
    }
  }

  private status(record: MoveRecord, flavor: string | null = null): MoveStatus {
    return { label: record.label, flavor: flavor ?? pickFlavor(record.pool, this.store.deps.random()) };
  }
}
