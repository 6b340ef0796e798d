// The node still gathering the world: how far it has come, in blocks, while
// founding and moves wait for it.

import type { NodeSync } from '../controller/nodeSync.ts';

const count = new Intl.NumberFormat('en-US');

export function CatchingUp({ sync }: { sync: NodeSync }) {
  const { height, signedHeight } = sync;
  return (
    <div className="catching-up" role="status">
      {signedHeight === null ? (
        <p className="muted">Listening for the keepers of the world…</p>
      ) : (
        <>
          <p className="muted">The world is still drifting down to your lantern…</p>
          <progress className="catching-up-bar" max={signedHeight} value={Math.min(height, signedHeight)} />
          <p className="fine">
            {count.format(height)} of {count.format(signedHeight)} blocks
          </p>
        </>
      )}
    </div>
  );
}
