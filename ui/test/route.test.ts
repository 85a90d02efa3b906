import { describe, expect, it } from 'vitest';
import { pairingToken, routeOf, segments } from '../src/route';

describe('routes', () => {
  it.each([
    ['#/runs/12?x=1', 'view', { view: 'run', id: 12 }],
    ['#/runs/12/', 'view', { view: 'run', id: 12 }],
    ['#//runs//7', 'view', { view: 'run', id: 7 }],
    ['#/runs/x', 'view', { view: 'overview' }],
    ['#/runs', 'view', { view: 'overview' }],
    ['#/p/a%20b/c', 'view', { view: 'pipeline', project: 'a b', pipeline: 'c' }],
    ['#/p/a%2Fb/c%3Fd', 'operate', { view: 'pipeline', project: 'a/b', pipeline: 'c?d' }],
    ['#/p/%E0%A4%A/c', 'view', { view: 'pipeline', project: '%E0%A4%A', pipeline: 'c' }],
    ['#/p/only', 'view', { view: 'overview' }],
    ['#/settings', 'admin', { view: 'settings' }],
    ['#/settings', 'operate', { view: 'overview' }],
    ['#/settings', 'view', { view: 'overview' }],
    ['#/', 'admin', { view: 'overview' }],
    ['', 'admin', { view: 'overview' }],
    ['#/nowhere/at/all', 'admin', { view: 'overview' }],
  ])('%s for %s', (hash, scope, want) => {
    expect(routeOf(segments(hash), scope)).toEqual(want);
  });

  it.each([
    ['#/pair?token=vek_AbC123_x', 'vek_AbC123_x'],
    ['#/pair?token=', null],
    ['#/pair?token=vek-abc', null],
    ['#/pair?token=abc&x=1', null],
    ['#/pair', null],
    ['#/runs/1?token=abc', null],
  ])('pairing link %s', (hash, want) => {
    expect(pairingToken(hash)).toBe(want);
  });
});
