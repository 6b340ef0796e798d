import { describe, expect, it } from 'vitest';
import * as engine from './skarrowEngine.ts';
import {
  brightnessOn,
  chebyshev,
  embeddedMs,
  formatMove,
  moveTokens,
  parseClaimHeader,
  parseMove,
  parseWholeNumber,
  salvageRoll,
  targetPrefix,
  utcDay,
} from './skarrowEngine.ts';
import { DEPLOYMENT_SPACE, DEPLOYMENT_SPONSOR } from './deployment.ts';

describe('constants and settings', () => {
  it('exports the game constants with their values and keeps the day length private', () => {
    expect({ ...engine }).toMatchObject({
      START_SALVAGE: 20,
      COST_FARM: 10,
      COST_STOREHOUSE: 16,
      COST_BEACON: 12,
      CAP_BASE: 40,
      CAP_PER_STOREHOUSE: 40,
      INTEGRITY_MAX: 20,
      DECAY_LIT: 1,
      DECAY_BASE: 2,
      DECAY_DARK: 4,
      YIELD_LIT: 4,
      YIELD_DIM: 2,
      YIELD_DARK: 1,
      TEND_COST: 4,
      HB_CAP_PER_DAY: 6,
      LIT_MIN: 25,
      DIM_MIN: 8,
      EXPEDITION_BASE_RANGE: 6,
      RANGE_PER_BEACON: 4,
      CLAIM_MIN_SPACING: 2,
      GLOW_PER_STRUCTURE_LIT_DAY: 1,
      MS_TOLERANCE: 172_800_000,
    });
    expect(engine).not.toHaveProperty('DAY_MS');
    expect(engine).not.toHaveProperty('advanceDay');
  });

  it('takes the space and sponsor from the deployment settings', () => {
    expect(engine.SKARROW_SPACE).toBe(DEPLOYMENT_SPACE);
    expect(engine.GAME_SPONSOR).toBe(DEPLOYMENT_SPONSOR);
    expect(engine.GAME_SPONSOR).toMatch(/^[0-9a-f]{64}$/);
  });
});

describe('parseClaimHeader', () => {
  const json = (fields: string) => `{"v":1,"kind":"skarrow-claim",${fields}}`;
  const cases: [string, string | undefined | null, object | undefined][] = [
    [
      'the body the game writes',
      'Kelp\n\n' + json('"name":"Kelp","x":3,"y":-4'),
      { name: 'Kelp', x: 3, y: -4 },
    ],
    ['a body without a blank line, read whole', json('"name":"a","x":1,"y":2'), { name: 'a', x: 1, y: 2 }],
    ['empty name at the origin', json('"name":"","x":0,"y":0'), { name: '', x: 0, y: 0 }],
    [
      'white space around the JSON',
      'n\n\n  ' + json('"name":"n","x":0,"y":0') + '\n',
      { name: 'n', x: 0, y: 0 },
    ],
    ['3.0 and 3e0 read as 3', json('"name":"n","x":3.0,"y":3e0'), { name: 'n', x: 3, y: 3 }],
    ['-0 reads as 0', json('"name":"n","x":-0,"y":0'), { name: 'n', x: 0, y: 0 }],
    ['extra keys ignored', json('"name":"n","x":1,"y":1,"extra":[1]'), { name: 'n', x: 1, y: 1 }],
    ['the last duplicate key counts', json('"name":"n","x":1.5,"y":1,"x":7'), { name: 'n', x: 7, y: 1 }],
    ['v written 1.0', '{"v":1.0,"kind":"skarrow-claim","name":"n","x":1,"y":1}', { name: 'n', x: 1, y: 1 }],
    ['JSON taken after the first blank line only', 'a\n\nb\n\n' + json('"name":"n","x":0,"y":0'), undefined],
    ['name holding two line feeds', 'a\n\nb\n\n' + json('"name":"a\\n\\nb","x":0,"y":0'), undefined],
    ['v as text', '{"v":"1","kind":"skarrow-claim","name":"n","x":0,"y":0}', undefined],
    ['v 2', '{"v":2,"kind":"skarrow-claim","name":"n","x":0,"y":0}', undefined],
    ['wrong kind', '{"v":1,"kind":"claim","name":"n","x":0,"y":0}', undefined],
    ['x as text', json('"name":"n","x":"1","y":0'), undefined],
    ['x 2.5', json('"name":"n","x":2.5,"y":0'), undefined],
    ['x too large for a number', json('"name":"n","x":1e400,"y":0'), undefined],
    ['missing y', json('"name":"n","x":0'), undefined],
    ['name not text', json('"name":5,"x":0,"y":0'), undefined],
    ['syntax error', 'n\n\n{"v":1,', undefined],
    ['an array', '[1]', undefined],
    ['null', 'null', undefined],
    ['empty body', '', undefined],
    ['absent body', undefined, undefined],
    ['null body', null, undefined],
    ['CR LF blank line is no separator', 'n\r\n\r\n' + json('"name":"n","x":0,"y":0'), undefined],
  ];
  it.each(cases)('%s', (_label, body, expected) => {
    const header = parseClaimHeader(body);
    if (expected === undefined) expect(header).toBeUndefined();
    else expect(header).toStrictEqual({ v: 1, kind: 'skarrow-claim', ...expected });
  });

  it('returns a fresh record holding only the five fields', () => {
    const header = parseClaimHeader(json('"name":"n","x":1,"y":2,"z":3'));
    expect(Object.keys(header ?? {})).toEqual(['v', 'kind', 'name', 'x', 'y']);
    expect(Object.is(header?.x, 1)).toBe(true);
    expect(Object.is(parseClaimHeader(json('"name":"n","x":-0,"y":-0'))?.y, 0)).toBe(true);
  });
});

describe('whole-number tokens', () => {
  const wellFormed: [string, number][] = [
    ['3', 3],
    ['+3', 3],
    ['-3', -3],
    ['3.0', 3],
    ['3.', 3],
    ['3e0', 3],
    ['3E+0', 3],
    ['0.3e1', 3],
    ['30e-1', 3],
    ['1.50e1', 15],
    ['007', 7],
    ['-0', 0],
    ['-0.0', 0],
    ['0e-999', 0],
    ['0x1', 1],
    ['0X1f', 31],
    ['0xFF', 255],
    ['0o17', 15],
    ['0O7', 7],
    ['0b101', 5],
    ['0B1', 1],
    ['1e400', Infinity],
  ];
  it.each(wellFormed)('%s reads as %d', (token, value) => {
    expect(Object.is(parseWholeNumber(token), value)).toBe(true);
  });

  const malformed = [
    '1.5',
    '15e-1',
    '1e-400',
    '0.99999999999999999999',
    '1.00000000000000000001',
    '.5',
    '.0',
    '.',
    '+',
    '-',
    '1e',
    '1e+',
    'e1',
    '1_000',
    '1,0',
    '0x',
    '0xg',
    '-0x1',
    '+0x1',
    '0o8',
    '0b2',
    '0x1.0',
    'Infinity',
    'NaN',
    'one',
    '',
    '٣',
    '３',
  ];
  it.each(malformed)('%j is not a whole number', (token) => {
    expect(parseWholeNumber(token)).toBeUndefined();
  });
});

describe('move grammar', () => {
  const cases: [string, string | undefined | null, engine.ParsedMove | undefined][] = [
    ['heartbeat', 'heartbeat #1700000000000~', { verb: 'heartbeat' }],
    ['heartbeat with any words', 'heartbeat and then some words', { verb: 'heartbeat' }],
    ['bare harvest', 'harvest', { verb: 'harvest' }],
    ['build farm', 'build farm #1~', { verb: 'build', kind: 'farm' }],
    ['build with extra words', 'build storehouse now please #1~', { verb: 'build', kind: 'storehouse' }],
    ['build beacon', 'build beacon', { verb: 'build', kind: 'beacon' }],
    ['capitalised kind', 'build Farm', undefined],
    ['unknown kind', 'build castle', undefined],
    ['build with no kind', 'build', undefined],
    ['capitalised verb', 'Heartbeat', undefined],
    ['tend 1.0', 'tend 1.0 #5~', { verb: 'tend', index: 1 }],
    ['tend 0x1', 'tend 0x1', { verb: 'tend', index: 1 }],
    ['tend -1 parses', 'tend -1', { verb: 'tend', index: -1 }],
    ['tend -0', 'tend -0', { verb: 'tend', index: 0 }],
    ['tend 1.5', 'tend 1.5', undefined],
    ['tend without index', 'tend', undefined],
    ['tend with a word', 'tend farm', undefined],
    ['tend with the suffix as index', 'tend #5~', undefined],
    [
      'expedition',
      'expedition 0123456789abcdef 4 -7 #1~',
      { verb: 'expedition', target: '0123456789abcdef', tx: 4, ty: -7 },
    ],
    ['expedition, any target', 'expedition ☃ 0 0', { verb: 'expedition', target: '☃', tx: 0, ty: 0 }],
    ['expedition with two values', 'expedition abc 4', undefined],
    ['expedition coordinate 2.5', 'expedition abc 2.5 1', undefined],
    ['expedition with suffix as ty', 'expedition abc 4 #1~', undefined],
    ['leading and trailing white space', ' \t\nharvest\n', { verb: 'harvest' }],
    [
      'Unicode white space separates tokens',
      '\u00a0\ufeffbuild\u2003farm\u3000#1~\u2029',
      { verb: 'build', kind: 'farm' },
    ],
    [
      'every listed white space',
      'tend\u000b\u000c\r\u1680\u202f\u205f\u2028\u200a2',
      { verb: 'tend', index: 2 },
    ],
    ['next line is not white space', 'tend\u00852', undefined],
    ['zero-width space is not white space', 'build\u200bfarm', undefined],
    ['empty body', '', undefined],
    ['blank body', ' \n\t ', undefined],
    ['absent body', undefined, undefined],
    ['null body', null, undefined],
  ];
  it.each(cases)('%s', (_label, body, expected) => {
    expect(parseMove(body)).toStrictEqual(expected);
  });

  it.each([
    [{ verb: 'heartbeat' }, 'heartbeat'],
    [{ verb: 'build', kind: 'storehouse' }, 'build storehouse'],
    [{ verb: 'tend', index: 2 }, 'tend 2'],
    [{ verb: 'expedition', target: '0123456789abcdef', tx: 4, ty: -7 }, 'expedition 0123456789abcdef 4 -7'],
  ] as const)('writes %o as "%s"', (move, text) => {
    expect(formatMove(move)).toBe(text);
  });

  it.each([
    ['sha256:0123456789abcdef0123', '0123456789abcdef'],
    ['nocolon', 'nocolon'],
    ['a:b:c', 'b:c'],
  ])('names the expedition target %s by %s', (id, prefix) => {
    expect(targetPrefix(id)).toBe(prefix);
  });

  it('splits on runs of white space and reads only as far as asked', () => {
    expect(moveTokens('  a \u2000\u2001 b\tc  ')).toEqual(['a', 'b', 'c']);
    expect(moveTokens('a b c d e', 2)).toEqual(['a', 'b']);
    expect(moveTokens('   ')).toEqual([]);
    expect(moveTokens(undefined)).toEqual([]);
  });
});

describe('embeddedMs', () => {
  const cases: [string | undefined | null, number | undefined][] = [
    ['heartbeat #1734567890123~', 1734567890123],
    ['harvest #12a~ later #34~', 34],
    ['#1~ #2~', 1],
    ['#~ #5', undefined],
    ['# 12~', undefined],
    ['#0~', 0],
    ['#007~', 7],
    ['##12~', 12],
    ['#12#34~', 34],
    ['tend 1 #-5~', undefined],
    ['no suffix', undefined],
    ['#' + '9'.repeat(400) + '~', undefined],
    ['#' + '9'.repeat(400) + '~ #3~', undefined],
    ['', undefined],
    [undefined, undefined],
    [null, undefined],
  ];
  it.each(cases)('%j gives %j', (body, expected) => {
    expect(embeddedMs(body)).toBe(expected);
  });
});

describe('small helpers', () => {
  it.each([
    [0, 0],
    [86_399_999, 0],
    [86_400_000, 1],
    [-1, -1],
    [-86_400_000, -1],
    [-86_400_001, -2],
    [1_734_567_890_123, 20_076],
  ])('utcDay(%d) = %d', (ms, day) => {
    expect(Object.is(utcDay(ms), day)).toBe(true);
  });

  it.each([
    [0, 0, 0, 0, 0],
    [0, 0, 3, -5, 5],
    [-2, 7, 4, 6, 6],
    [1, 1, 0, 0, 1],
  ])('chebyshev(%d, %d, %d, %d) = %d', (x1, y1, x2, y2, d) => {
    expect(chebyshev(x1, y1, x2, y2)).toBe(d);
    expect(chebyshev(x2, y2, x1, y1)).toBe(d);
  });

  it.each([
    ['sha256:00ab', 1],
    ['sha256:01ab', 2],
    ['sha256:02ab', 3],
    ['sha256:ff00', 1],
    ['sha256:FE00', 3],
    ['sha256:1', 2],
    ['sha256:7z', 2],
    ['sha256:z7', 1],
    ['sha256:', 1],
    ['sha256: 7', 1],
    ['sha256:-7', 1],
    ['0b', 3],
    ['', 1],
    ['a:b:02', 3],
  ])('salvageRoll(%j) = %d', (id, roll) => {
    expect(salvageRoll(id)).toBe(roll);
  });

  const spread = (counts: Record<number, number>) => counts;
  it.each([
    [spread({ 100: 24 }), 'DIM'],
    [spread({ 100: 25 }), 'LIT'],
    [spread({ 94: 20, 100: 5 }), 'LIT'],
    [spread({ 93: 20, 100: 5 }), 'DARK'],
    [spread({ 101: 30, 99: 7 }), 'DARK'],
    [spread({ 97: 8 }), 'DIM'],
    [spread({ 97: 7 }), 'DARK'],
    [spread({}), 'DARK'],
  ] as const)('brightnessOn(%j, 100) = %s', (days, expected) => {
    expect(brightnessOn(days, 100)).toBe(expected);
  });
});
