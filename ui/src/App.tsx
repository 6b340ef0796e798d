import { useEffect, useState } from 'react';
import { runSelfCheck, type SelfCheck } from './selfcheck/selfCheck';

interface ShellBridge {
  invoke(command: string): Promise<unknown>;
}

declare global {
  interface Window {
    __SKARROW__?: ShellBridge;
  }
}

// Until the game screens land, the page shows what the shell reports about the lantern.
export function App() {
  const [status, setStatus] = useState(() =>
    window.__SKARROW__ ? 'waiting for the lantern…' : 'no shell bridge',
  );
  const [check, setCheck] = useState<SelfCheck | null>(null);
  useEffect(() => {
    const bridge = window.__SKARROW__;
    if (bridge) {
      bridge.invoke('node_status').then(
        (value) => setStatus(JSON.stringify(value)),
        (error: unknown) => setStatus(String(error)),
      );
    }
    void runSelfCheck().then(setCheck);
  }, []);
  return (
    <main>
      <h1>The Skarrow</h1>
      <p data-testid="node-status">{status}</p>
      <p data-testid="self-check">{check ? JSON.stringify(check) : 'checking…'}</p>
    </main>
  );
}
