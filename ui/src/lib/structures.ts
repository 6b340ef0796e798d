// What each structure kind is called, shows and costs, written once for the
// homestead rail, the how-to-play sheet and the controller's notices (its
// words are the player's words of text/words.ts).

import { COST_BEACON, COST_FARM, COST_STOREHOUSE, type StructureKind } from '../engine/skarrowEngine.ts';
import { STRUCTURE_WORDS, type StructureWords } from '../text/words.ts';

export interface StructureRecord extends StructureWords {
  icon: string;
  /** Salvage, in half-units. */
  cost: number;
}

export const STRUCTURES: Readonly<Record<StructureKind, StructureRecord>> = {
  farm: { ...STRUCTURE_WORDS.farm, icon: '🌾', cost: COST_FARM },
  storehouse: { ...STRUCTURE_WORDS.storehouse, icon: '📦', cost: COST_STOREHOUSE },
  beacon: { ...STRUCTURE_WORDS.beacon, icon: '🗼', cost: COST_BEACON },
};

/** The order of the build palette and the sheet's rows. */
export const BUILD_ORDER: readonly StructureKind[] = ['farm', 'storehouse', 'beacon'];

/** Build costs by kind, in half-units. */
export const BUILD_COSTS: Readonly<Record<StructureKind, number>> = {
  farm: STRUCTURES.farm.cost,
  storehouse: STRUCTURES.storehouse.cost,
  beacon: STRUCTURES.beacon.cost,
};
