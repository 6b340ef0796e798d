// The proof-of-work worker: one request in, progress reports and then exactly
// one solution or error out. Each mining run gets its own workers; a request
// may name the part of the nonces this worker searches (all of them otherwise).

import { computePow, type NonceLane, type PoWChallenge, type PoWConfig } from './powSearch.ts';

interface Request {
  challenge: PoWChallenge;
  profile: PoWConfig;
  lane?: NonceLane;
}

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<Request>) => void) | null;
  postMessage(message: unknown): void;
};

scope.onmessage = (event: MessageEvent<Request>) => {
  scope.onmessage = null;
  const { challenge, profile, lane } = event.data;
  computePow(
    challenge,
    profile,
    (attempts, elapsedMs, hashRate) => {
      scope.postMessage({ type: 'progress', attempts, elapsedMs, hashRate });
    },
    lane,
  ).then(
    (solution) => scope.postMessage({ type: 'solution', solution }),
    (error: unknown) =>
      scope.postMessage({ type: 'error', message: error instanceof Error ? error.message : String(error) }),
  );
};
