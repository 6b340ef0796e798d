// The controller's chain calls, made by the game chain layer over the player's node.

import { nodeIdentity, resolveAuth, rpcCall } from './nodeRpc.ts';
import {
  ensureSkarrowSponsored,
  foundClaim,
  listClaims,
  loadClaim,
  requestClaimContent,
  submitSkarrowMove,
} from './skarrowNet.ts';
import type { ChainCalls, Clock } from '../controller/GameController.ts';

/** The chain calls over the node; a move's authoring time is read from `clock`. */
export const nodeRpcChain = (clock: Pick<Clock, 'now'>): ChainCalls => ({
  resolveAuth,
  probe: (auth) => rpcCall(auth, 'get_info', {}),
  nodeIdentity,
  ensureSkarrowSponsored,
  listClaims,
  loadClaim,
  requestClaimContent,
  foundClaim,
  submitSkarrowMove: (auth, identity, claimId, body) =>
    submitSkarrowMove(auth, identity, claimId, body, () => clock.now()),
});
