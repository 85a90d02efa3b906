export interface MachineTexts {
  /** "this computer": the machine in the middle of a sentence */
  this: string;
  /** "This computer": at the start of one */
  This: string;
  /** "the computer that runs it": the machine as seen from another device */
  there: string;
  /** "Stored in this computer’s keyring": where a secret's value is kept */
  stored: string;
}
export function machineTexts(mac: boolean): MachineTexts;
