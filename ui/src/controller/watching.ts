// Watching the world: the map poll, the own-claim poll with its hold (a poll
// that lacks a just-submitted move does not move the display backwards), and
// the selected claim's poll with its hosting request.

import type { RpcAuth } from '../chain/nodeRpc.ts';
import { project, type ClaimState } from '../engine/skarrowEngine.ts';
import type { LoadedClaim } from '../chain/skarrowNet.ts';
import { NO_HOLD, holdStep, type Hold } from './gameRules.ts';
import type { GameStore, Poll } from './store.ts';
import { MAP_POLL_MS, OWN_POLL_MS, SELECTED_POLL_MS, messageOf, type GameState } from './state.ts';
import { FAILURES } from '../text/words.ts';

export class Watching {
  private mapPoll: Poll | null = null;
  private ownPoll: Poll | null = null;
  private ownPollKey: string | null | undefined = undefined;
  private hold: Hold = NO_HOLD;
  private selectedPoll: Poll | null = null;
  private selectedKey: string | null = null;
  private selectionGeneration = 0;

  /** `adopted` hears of every newly adopted own state, with the one it replaces. */
  constructor(
    private readonly store: GameStore,
    private readonly adopted: (previous: ClaimState | null, next: ClaimState) => void,
  ) {}

  /** A submission landed on the chain: hold the display until a poll holds `moves` moves. */
  awaitMoves(moves: number): void {
    this.hold = { ...this.hold, expectedMoves: moves };
  }

  /** Reloads the map list; a failure shows as the network banner and keeps the last list. */
  async refreshMap(): Promise<void> {
    const auth = this.store.state.auth;
    if (auth === null || this.store.destroyed) return;
    try {
      const claims = await this.store.deps.chain.listClaims(auth);
      this.store.set({ mapClaims: claims, mapLoaded: true, netError: null });
    } catch (error) {
      this.store.set({ netError: messageOf(error) ?? FAILURES.depthsFlicker });
    }
  }

  react(s: GameState): void {
    if (s.auth !== null && s.sponsored && this.mapPoll === null) {
      this.mapPoll = this.store.poll(MAP_POLL_MS, () => this.refreshMap());
    }
    const ownKey = s.myClaim?.claimId ?? null;
    if (ownKey !== this.ownPollKey) {
      this.ownPoll?.stop();
      this.ownPoll = null;
      this.ownPollKey = ownKey;
      const own = this.store.state.ownState;
      if (ownKey === null) {
        if (own !== null) this.store.set({ ownState: null, view: null });
      } else {
        this.hold = NO_HOLD;
        if (own !== null && own.claimId !== ownKey) this.store.set({ ownState: null, view: null });
        this.ownPoll = this.store.poll(OWN_POLL_MS, () => this.refreshOwn(ownKey));
      }
    }
    const selectedKey = s.auth !== null ? s.selectedClaimId : null;
    if (selectedKey !== this.selectedKey) {
      this.selectedPoll?.stop();
      this.selectedPoll = null;
      this.selectedKey = selectedKey;
      this.selectionGeneration += 1;
      if (selectedKey !== null && s.auth !== null) this.watchSelected(s.auth, selectedKey);
    }
  }

  stop(): void {
    for (const poll of [this.mapPoll, this.ownPoll, this.selectedPoll]) poll?.stop();
  }

  private async refreshOwn(claimId: string): Promise<void> {
    const auth = this.store.state.auth;
    if (auth === null) return;
    let loaded: Pick<LoadedClaim, 'state'>;
    try {
      loaded = await this.store.deps.chain.loadClaim(auth, claimId);
    } catch (error) {
      if (this.ownPollKey === claimId)
        this.store.set({ netError: messageOf(error) ?? FAILURES.depthsFlicker });
      return;
    }
    // A result for a claim that is no longer the player's would show the wrong homestead.
    if (this.ownPollKey !== claimId) return;
    const step = holdStep(this.store.state.ownState !== null, loaded.state.moves.length, this.hold);
    this.hold = step.hold;
    if (step.adopt) this.adopt(loaded.state);
    else this.store.set({ netError: null });
  }

  private adopt(next: ClaimState): void {
    const previous = this.store.state.ownState;
    const loadedStates = new Map(this.store.state.loadedStates);
    loadedStates.set(next.claimId, next);
    this.store.batch(() => {
      this.store.set({
        ownState: next,
        view: project(next, this.store.deps.clock.now()),
        loadedStates,
        netError: null,
      });
      this.adopted(previous, next);
    });
  }

  private watchSelected(auth: RpcAuth, claimId: string): void {
    const generation = this.selectionGeneration;
    const load = async (): Promise<void> => {
      try {
        const loaded = await this.store.deps.chain.loadClaim(auth, claimId);
        if (generation !== this.selectionGeneration) return;
        const loadedStates = new Map(this.store.state.loadedStates);
        loadedStates.set(claimId, loaded.state);
        this.store.set({ loadedStates });
      } catch {
        // The next poll retries; the last state of this claim stays.
      }
    };
    this.selectedPoll = this.store.poll(SELECTED_POLL_MS, load);
    this.store.deps.chain.requestClaimContent(auth, claimId).catch(() => {});
  }
}
