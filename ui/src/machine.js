// How the app's texts name the machine the engine runs on. The build chooses by the platform it builds on
// (vite.config.ts); the browser tests make the same choice to read the texts back.
export function machineTexts(mac) {
  return mac
    ? {
        this: 'this Mac',
        This: 'This Mac',
        there: 'the Mac',
        stored: 'Stored in this Mac’s login keychain',
      }
    : {
        this: 'this computer',
        This: 'This computer',
        there: 'the computer that runs it',
        stored: 'Stored in this computer’s keyring',
      };
}
