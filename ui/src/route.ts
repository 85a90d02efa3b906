// The address's hash as a route. Segments are URI-decoded, empty ones dropped, anything from "?" on ignored.
import type { Scope } from './api';

export type Route =
  | { view: 'run'; id: number }
  | { view: 'pipeline'; project: string; pipeline: string }
  | { view: 'settings' }
  | { view: 'overview' };

function decode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function segments(hash: string): string[] {
  let h = hash.startsWith('#') ? hash.slice(1) : hash;
  const q = h.indexOf('?');
  if (q >= 0) h = h.slice(0, q);
  return h
    .split('/')
    .filter((s) => s !== '')
    .map(decode);
}

export function routeOf(parts: string[], scope: Scope): Route {
  if (parts[0] === 'runs' && parts.length >= 2) {
    const id = Number(parts[1]);
    if (Number.isInteger(id)) return { view: 'run', id };
  }
  if (parts[0] === 'p' && parts.length >= 3) return { view: 'pipeline', project: parts[1], pipeline: parts[2] };
  if (parts[0] === 'settings' && scope === 'admin') return { view: 'settings' };
  return { view: 'overview' };
}

// The pairing link's hash: "#/pair?token=" and the token (letters, digits and "_").
export function pairingToken(hash: string): string | null {
  const m = /^#\/pair\?token=([A-Za-z0-9_]+)$/.exec(hash);
  return m ? m[1] : null;
}

export function go(path: string): void {
  location.hash = path;
}
