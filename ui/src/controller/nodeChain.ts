// The controller's chain calls, made by the game chain layer over the player's node.

import { nodeIdentity, resolveAuth, rpcCall } from '../lib/nodeRpc.ts';
import {
  ensureSkarrowSponsored,
  foundClaim,
  listClaims,
  loadClaim,
  requestClaimContent,
  submitSkarrowMove,
} from '../lib/skarrowNet.ts';
import type { ChainCalls } from './GameController.ts';

export const nodeRpcChain: ChainCalls = {
  resolveAuth,
  probe: (auth) => rpcCall(auth, 'get_info', {}),
  nodeIdentity,
  ensureSkarrowSponsored,
  listClaims,
  loadClaim,
  requestClaimContent,
  foundClaim,
  submitSkarrowMove,
};
