// Boot: where the node is, whether it answers (the connection probe), whose
// identity it holds (retried until one answers) and whether that identity is
// sponsored (one attempt at a time, again at each "Try again").

import type { NodeIdentity, RpcAuth } from '../chain/nodeRpc.ts';
import { BOOT } from '../text/words.ts';
import type { GameStore, Poll } from './store.ts';
import { CATCHING_UP_PROBE_MS, catchingUp, readSync } from './nodeSync.ts';
import { IDENTITY_QUIET_AFTER, IDENTITY_RETRY_MS, PROBE_MS, messageOf, type GameState } from './state.ts';

export class Boot {
  private started = false;
  private gestureSeen = false;
  private probe: Poll | null = null;
  private quickProbeQueued = false;
  private identityStarted = false;
  private identityFailures = 0;
  private sponsorTickStarted = -1;
  private phaseSeen = false;

  constructor(private readonly store: GameStore) {}

  /** Boot step 1: ask where the node is; everything else follows from the answers. */
  start(): void {
    if (this.started || this.store.destroyed) return;
    this.started = true;
    this.store.deps.chain.resolveAuth().then(
      (auth) => this.store.set({ auth }),
      () => {
        // Resolution never fails; a broken one leaves the game on the landing screens.
      },
    );
  }

  /** The first click anywhere in the window may start sound. */
  firstGesture(): void {
    if (this.gestureSeen) return;
    this.gestureSeen = true;
    this.store.deps.audio.start();
  }

  pressPlay(): void {
    this.store.deps.audio.start();
    this.store.set({ landingDismissed: true });
  }

  retrySponsorship(): void {
    this.store.set({ sponsorError: null, sponsorRetryTick: this.store.state.sponsorRetryTick + 1 });
  }

  endBloom(): void {
    if (this.store.state.showBloom) this.store.set({ showBloom: false });
  }

  react(s: GameState): void {
    if (s.auth !== null && this.probe === null) this.probe = this.store.poll(PROBE_MS, () => this.runProbe());
    if (s.auth !== null && s.identity === null && !this.identityStarted) {
      this.identityStarted = true;
      this.attemptIdentity();
    }
    if (
      s.auth !== null &&
      s.identity !== null &&
      !s.sponsored &&
      !s.sponsorRunning &&
      this.sponsorTickStarted !== s.sponsorRetryTick
    ) {
      this.startSponsorship(s.auth, s.identity, s.sponsorRetryTick);
    }
  }

  stop(): void {
    this.probe?.stop();
  }

  private runProbe(): Promise<void> {
    const auth = this.store.state.auth;
    if (auth === null) return Promise.resolve();
    return this.store.deps.chain.probe(auth).then(
      (info) => {
        const sync = readSync(info);
        this.store.set({ connected: true, sync });
        // While the node catches up it is asked often, so that the player sees the count move
        // and may found as soon as it is in step.
        if (catchingUp(sync) && !this.quickProbeQueued && !this.store.destroyed) {
          this.quickProbeQueued = true;
          this.store.after(CATCHING_UP_PROBE_MS, () => {
            this.quickProbeQueued = false;
            void this.runProbe();
          });
        }
      },
      () => this.store.set({ connected: false }),
    );
  }

  private attemptIdentity(): void {
    const auth = this.store.state.auth;
    if (auth === null || this.store.destroyed) return;
    this.store.deps.chain.nodeIdentity(auth).then(
      (identity) => this.store.set({ identity, identityError: null }),
      (error: unknown) => {
        this.identityFailures += 1;
        this.store.set({
          identityError:
            this.identityFailures >= IDENTITY_QUIET_AFTER
              ? BOOT.identityQuiet
              : (messageOf(error) ?? BOOT.identitySlow),
        });
        this.store.after(IDENTITY_RETRY_MS, () => this.attemptIdentity());
      },
    );
  }

  private startSponsorship(auth: RpcAuth, identity: NodeIdentity, tick: number): void {
    this.sponsorTickStarted = tick;
    this.phaseSeen = false;
    this.store.set({ sponsorRunning: true, sponsorPhase: BOOT.checkingAccess, sponsorError: null });
    this.store.deps.chain
      .ensureSkarrowSponsored(auth, identity, (phase) => {
        this.phaseSeen = true;
        this.store.set({ sponsorPhase: phase });
      })
      .then(
        () => {
          const bloom = this.phaseSeen;
          // The bloom is raised with the sponsorship so no later screen shows before it.
          this.store.set({
            sponsored: true,
            sponsorPhase: null,
            sponsorRunning: false,
            ...(bloom ? { showBloom: true } : {}),
          });
          if (bloom && !this.store.destroyed) this.store.deps.audio.chime();
        },
        (error: unknown) => {
          this.store.set({
            sponsorPhase: null,
            sponsorError: messageOf(error) ?? BOOT.sponsorshipFailed,
            sponsorRunning: false,
          });
        },
      );
  }
}
