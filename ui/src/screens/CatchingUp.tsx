// The node still gathering the world: how far it has come, in blocks, while
// founding and moves wait for it.

import type { NodeSync } from '../controller/nodeSync.ts';
import { CATCHING_UP } from '../text/words.ts';

const count = new Intl.NumberFormat('en-US');

export function CatchingUp({ sync }: { sync: NodeSync }) {
  const { height, signedHeight } = sync;
  return (
    <div className="catching-up" role="status">
      {signedHeight === null ? (
        <p className="muted">{CATCHING_UP.listening}</p>
      ) : (
        <>
          <p className="muted">{CATCHING_UP.drifting}</p>
          <progress className="catching-up-bar" max={signedHeight} value={Math.min(height, signedHeight)} />
          <p className="fine">{CATCHING_UP.blocks(count.format(height), count.format(signedHeight))}</p>
        </>
      )}
    </div>
  );
}
