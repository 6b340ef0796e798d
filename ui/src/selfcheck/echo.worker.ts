// Answers one message: proves that the page policy lets module workers run.
self.onmessage = (event: MessageEvent<string>) => {
  self.postMessage(`echo:${event.data}`);
};
