import jsQR from 'jsqr';
import { describe, expect, it } from 'vitest';
import { machineTexts } from '../src/machine.js';
import { MACHINE } from '../src/platform';
import { agentCommand, pairingCodeText, qrMatrix, scopeWord, splitLabels } from '../src/settings/access';
import { numberProblem } from '../src/settings/engine';
import { firstLacking, groupSecrets, originText } from '../src/settings/secrets';

describe('agent labels', () => {
  it.each([
    ['linux, preview, mac', ['linux', 'preview', 'mac']],
    ['linux  preview  mac', ['linux', 'preview', 'mac']],
    [' ,linux,,preview\t mac, ', ['linux', 'preview', 'mac']],
    ['', []],
    [' , ', []],
  ])('%j', (text, want) => {
    expect(splitLabels(text)).toEqual(want);
  });
});

describe('engine numbers', () => {
  it.each([
    ['keep_runs', '', 'Enter a whole number.'],
    ['keep_runs', '   ', 'Enter a whole number.'],
    ['poll_seconds', '', 'Enter a whole number.'],
    ['min_free_gb', '', 'Enter a whole number.'],
    ['keep_runs', '2.5', 'Enter a whole number.'],
    ['keep_runs', '1e3', 'Enter a whole number.'],
    ['keep_runs', '4', 'Enter a number from 5 to 1000.'],
    ['keep_runs', '1001', 'Enter a number from 5 to 1000.'],
    ['poll_seconds', '-30', 'Enter a number from 10 to 3600.'],
    ['keep_runs', '5', undefined],
    ['keep_runs', ' 1000 ', undefined],
    ['poll_seconds', '10', undefined],
    ['min_free_gb', '0', undefined],
  ] as const)('%s %j', (field, text, want) => {
    expect(numberProblem(text, field)).toBe(want);
  });
});

describe('words', () => {
  it.each([
    ['infisical:shared', 'Infisical, shared keys'],
    ['infisical:prod', 'Infisical, prod'],
    ['keychain:com.example.deploy', 'Keychain item com.example.deploy'],
    ['project file', 'The project file'],
    ['shared', 'Keychain, every project'],
    ['demo', 'Keychain, demo'],
    ['demo/release', 'Keychain, demo/release'],
  ])('origin %j', (origin, want) => {
    expect(originText(origin)).toBe(want);
  });

  it.each([
    ['view', 'Watch'],
    ['operate', 'Watch and control'],
    ['agent', 'Build agent'],
    ['notify', 'Push hook'],
    ['admin', MACHINE.This],
    ['future', 'future'],
  ])('scope %s', (scope, want) => {
    expect(scopeWord(scope)).toBe(want);
  });
});

describe('the machine', () => {
  it('is named as the platform the app was built on names it', () => {
    expect(MACHINE).toEqual(machineTexts(process.platform === 'darwin'));
    if (process.platform !== 'darwin') {
      expect(scopeWord('admin')).toBe('This computer');
      expect(MACHINE.stored).toBe('Stored in this computer’s keyring');
    }
  });

  it('is a Mac in no text of a build for another platform', () => {
    for (const text of Object.values(machineTexts(false))) expect(text).not.toMatch(/Mac|keychain/);
  });
});

describe('the project the secrets card opens on', () => {
  const row = (name: string, origin: string) => ({ name, pipeline: 'ci', origin });
  const answers: Record<string, { secrets: ReturnType<typeof row>[] } | Error> = {
    alpha: { secrets: [row('A', 'shared')] },
    bravo: { secrets: [] },
    charlie: { secrets: [row('C', 'charlie'), row('D', '')] },
    delta: { secrets: [row('E', '')] },
    broken: new Error('the engine answered 500'),
  };
  const ask = (id: string) => {
    const a = answers[id];
    return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
  };
  it.each([
    [['alpha', 'bravo', 'charlie', 'delta'], 'charlie'],
    [['delta', 'charlie'], 'delta'],
    [['alpha', 'bravo'], 'alpha'],
    [['broken', 'alpha', 'delta'], 'delta'],
    [['broken'], 'broken'],
    [[], undefined],
  ])('%j opens on %s', async (ids, want) => {
    expect(await firstLacking(ids, ask)).toBe(want);
  });
});

describe('groupSecrets', () => {
  it('groups by name: first origin, distinct pipelines in order, those without a value, names sorted', () => {
    const rows = [
      { name: 'TOKEN', pipeline: 'ci', origin: '' },
      { name: 'TOKEN', pipeline: 'release', origin: 'demo' },
      { name: 'TOKEN', pipeline: 'nightly', origin: 'shared' },
      { name: 'TOKEN', pipeline: 'ci', origin: '' },
      { name: 'apple_id', pipeline: 'release', origin: '' },
      { name: 'Beta', pipeline: 'ci', origin: 'project file' },
    ];
    expect(groupSecrets(rows)).toEqual([
      { name: 'apple_id', origin: '', pipelines: ['release'], missing: ['release'] },
      { name: 'Beta', origin: 'project file', pipelines: ['ci'], missing: [] },
      { name: 'TOKEN', origin: 'demo', pipelines: ['ci', 'release', 'nightly'], missing: ['ci'] },
    ]);
  });
});

describe('the agent command', () => {
  it('writes the token file under umask 077 before anything can read it', () => {
    const [first, second] = agentCommand('vek_abc', 8711).split('\n');
    expect(first).toBe(
      "(umask 077; printf %s 'vek_abc' > ~/.tarnwell-agent-token) && chmod 600 ~/.tarnwell-agent-token",
    );
    expect(second).toBe('tarnwell agent --url http://127.0.0.1:8711 --token-file ~/.tarnwell-agent-token');
  });
});

// Draws the matrix as the page does (2 modules of quiet zone), scaled, and reads it back.
function decode(matrix: boolean[][], scale = 6): string | undefined {
  const n = matrix.length + 4;
  const size = n * scale;
  const px = new Uint8ClampedArray(size * size * 4).fill(255);
  for (let r = 0; r < matrix.length; r++)
    for (let c = 0; c < matrix.length; c++)
      if (matrix[r][c])
        for (let y = 0; y < scale; y++)
          for (let x = 0; x < scale; x++) {
            const i = (((r + 2) * scale + y) * size + (c + 2) * scale + x) * 4;
            px[i] = px[i + 1] = px[i + 2] = 0;
          }
  return jsQR(px, size, size)?.data;
}

describe('the pairing code', () => {
  it.each([
    ['https://mac.tail1234.ts.net:8710', 'vek_0123456789abcdefghijABCDEFGHIJ_xyz'],
    ['https://a.b:1', 'vek_x'],
  ])('decodes back to the exact pairing text for %s', (url, token) => {
    const text = pairingCodeText(url, token);
    expect(text).toBe(`tarnwell://pair?url=${encodeURIComponent(url)}&token=${token}`);
    const m = qrMatrix(text);
    expect(decode(m)).toBe(text);
  });

  it('takes the smallest version at level M', () => {
    // Version 1 (21 modules) holds 14 bytes at level M; 15 bytes need version 2 (25 modules).
    expect(qrMatrix('x'.repeat(14)).length).toBe(21);
    expect(qrMatrix('x'.repeat(15)).length).toBe(25);
  });
});
