// What each structure kind is called, shows and costs, written once for the
// homestead rail, the how-to-play sheet and the controller's notices.

import {
  CAP_BASE,
  CAP_PER_STOREHOUSE,
  COST_BEACON,
  COST_FARM,
  COST_STOREHOUSE,
  EXPEDITION_BASE_RANGE,
  RANGE_PER_BEACON,
  type StructureKind,
} from '../engine/skarrowEngine.ts';
import { half } from './display.ts';

export interface StructureRecord {
  /** The name on cards, rows and the sheet. */
  name: string;
  /** The plain name inside a sentence (notices). */
  label: string;
  icon: string;
  /** The build card's second line. */
  blurb: string;
  /** The sheet's line after the price. */
  explanation: string;
  /** Salvage, in half-units. */
  cost: number;
}

export const STRUCTURES: Readonly<Record<StructureKind, StructureRecord>> = {
  farm: {
    name: 'Kelp farm',
    label: 'kelp farm',
    icon: '🌾',
    blurb: 'yields biomass each day',
    explanation: 'grows biomass daily. Brighter = more.',
    cost: COST_FARM,
  },
  storehouse: {
    name: 'Storehouse',
    label: 'storehouse',
    icon: '📦',
    blurb: 'raises both caps',
    explanation: `both caps +${half(CAP_PER_STOREHOUSE)} (base ${half(CAP_BASE)}).`,
    cost: COST_STOREHOUSE,
  },
  beacon: {
    name: 'Beacon',
    label: 'beacon',
    icon: '🗼',
    blurb: 'widens expedition range',
    explanation: `reach +${RANGE_PER_BEACON} (base ${EXPEDITION_BASE_RANGE}).`,
    cost: COST_BEACON,
  },
};

/** The order of the build palette and the sheet's rows. */
export const BUILD_ORDER: readonly StructureKind[] = ['farm', 'storehouse', 'beacon'];

/** Build costs by kind, in half-units. */
export const BUILD_COSTS: Readonly<Record<StructureKind, number>> = {
  farm: STRUCTURES.farm.cost,
  storehouse: STRUCTURES.storehouse.cost,
  beacon: STRUCTURES.beacon.cost,
};
