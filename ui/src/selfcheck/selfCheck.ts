import addWasmUrl from './add.wasm?url';

// What the page policy allows, checked from inside the page: module workers and compiled
// WebAssembly must work, evaluating text as code must not.
export interface SelfCheck {
  evalRefused: boolean;
  worker: boolean;
  wasm: boolean;
}

function evalIsRefused(): boolean {
  try {
    new Function('return 1')();
    return false;
  } catch {
    return true;
  }
}

function workerAnswers(): Promise<boolean> {
  return new Promise((resolve) => {
    try {
      const worker = new Worker(new URL('./echo.worker.ts', import.meta.url), { type: 'module' });
      const timer = setTimeout(() => resolve(false), 5000);
      worker.onmessage = (event: MessageEvent<string>) => {
        clearTimeout(timer);
        worker.terminate();
        resolve(event.data === 'echo:ping');
      };
      worker.onerror = () => resolve(false);
      worker.postMessage('ping');
    } catch {
      resolve(false);
    }
  });
}

async function wasmRuns(): Promise<boolean> {
  try {
    const { instance } = await WebAssembly.instantiateStreaming(fetch(addWasmUrl));
    const add = instance.exports.add as (a: number, b: number) => number;
    return add(2, 3) === 5;
  } catch {
    return false;
  }
}

export async function runSelfCheck(): Promise<SelfCheck> {
  const [worker, wasm] = await Promise.all([workerAnswers(), wasmRuns()]);
  return { evalRefused: evalIsRefused(), worker, wasm };
}
