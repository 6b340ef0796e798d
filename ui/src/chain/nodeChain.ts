// The controller's chain calls, made by the game chain layer over the player's node.

import { nodeIdentity, resolveAuth, rpcCall } from './nodeRpc.ts';
import { ensureSkarrowSponsored, foundClaim, requestClaimContent, submitSkarrowMove } from './skarrowNet.ts';
import { WorldReader } from './worldReading.ts';
import type { ChainCalls, Clock } from '../controller/GameController.ts';

/**
 * The chain calls over the node; a move's authoring time is read from `clock`.
 * The map and claims are read on from what these calls read before, so that a
 * poll costs what changed since the last one.
 */
export const nodeRpcChain = (clock: Pick<Clock, 'now'>, reader = new WorldReader()): ChainCalls => ({
  resolveAuth,
  probe: (auth) => rpcCall(auth, 'get_info', {}),
  nodeIdentity,
  ensureSkarrowSponsored,
  listClaims: (auth) => reader.listClaims(auth),
  loadClaim: (auth, claimId) => reader.loadClaim(auth, claimId),
  requestClaimContent,
  foundClaim,
  submitSkarrowMove: (auth, identity, claimId, body) =>
    submitSkarrowMove(auth, identity, claimId, body, () => clock.now()),
});
