import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.tsx';
import { GameController, systemClock } from './controller/GameController.ts';
import { nodeRpcChain } from './chain/nodeChain.ts';
import { createAbyssAudio, getStoredMutePreference } from './audio/abyssAudio.ts';
import { pageStorage } from './lib/pageStorage.ts';
import { prefersReducedMotion } from './lib/reducedMotion.ts';
import './theme/theme.css';
import './theme/screens.css';

const root = document.getElementById('root');
if (root === null) throw new Error('root element missing');

const storage = pageStorage();
const controller = new GameController({
  chain: nodeRpcChain(systemClock),
  clock: systemClock,
  audio: createAbyssAudio(storage),
  soundMuted: getStoredMutePreference(storage),
  storage,
  random: Math.random,
  reducedMotion: prefersReducedMotion,
});
controller.start();
window.addEventListener('pagehide', () => controller.destroy());

createRoot(root).render(
  <StrictMode>
    <App controller={controller} />
  </StrictMode>,
);
