// The machine's names for this build (see machine.js).
import { machineTexts } from './machine.js';

declare const __TW_MAC__: boolean;

export const MACHINE = machineTexts(__TW_MAC__);
