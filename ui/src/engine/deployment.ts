// The deployment's build-time settings. Bundles get them baked in by the build
// (which honours overrides from the build environment); code run straight from
// source under Node falls back to the committed defaults.
import defaults from '../../../config/deployment.json';

declare const __SKARROW_DEPLOYMENT__: { SKARROW_SPACE: string; GAME_SPONSOR: string } | undefined;

const baked = typeof __SKARROW_DEPLOYMENT__ === 'undefined' ? undefined : __SKARROW_DEPLOYMENT__;

export const DEPLOYMENT_SPACE: string = (baked?.SKARROW_SPACE ?? defaults.SKARROW_SPACE).trim();
export const DEPLOYMENT_SPONSOR: string = (baked?.GAME_SPONSOR ?? defaults.GAME_SPONSOR).trim();
