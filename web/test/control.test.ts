import { test } from 'node:test';
import assert from 'node:assert/strict';
import { control, readReply, textCommands, type Command } from '../src/core/control';

test('builders give the wire objects, clamped into the ranges the computer accepts', () => {
  const cases: [Command, Record<string, unknown>][] = [
    [control.move({ x: 1.5, y: -2 }), { t: 'move', x: 1, y: 0 }],
    [control.rmove(900, -3.5), { t: 'rmove', dx: 500, dy: -3.5 }],
    [control.down(), { t: 'down', b: 'left' }],
    [control.up('right', { x: 0.25, y: 0.5 }), { t: 'up', b: 'right', x: 0.25, y: 0.5 }],
    [control.click('right', 2, { x: 0.25, y: 0.5 }), { t: 'click', b: 'right', n: 2, x: 0.25, y: 0.5 }],
    [control.click(), { t: 'click', b: 'left', n: 1 }],
    [control.scroll(-5000, 12), { t: 'scroll', dx: -2000, dy: 12 }],
    [control.scroll(NaN, Infinity), { t: 'scroll', dx: 0, dy: 0 }],
    [control.key('Tab', ['shift', 'cmd', 'cmd']), { t: 'key', k: 'tab', m: ['cmd', 'shift'] }],
    [control.key('f12'), { t: 'key', k: 'f12', m: [] }],
    [control.key('A', ['ctrl']), { t: 'key', k: 'a', m: ['ctrl'] }],
    [control.media('volup'), { t: 'media', k: 'volup' }],
    [control.localCursor(true), { t: 'localcursor', on: true }],
    [control.clipSync(false), { t: 'clipsync', on: false }],
    [control.audio(true), { t: 'audio', on: true }],
    [control.dictate('u-1', 'start'), { t: 'dictate', id: 'u-1', phase: 'start' }],
    [control.dictate('u-1', 'end', false), { t: 'dictate', id: 'u-1', phase: 'end', cleanup: false }],
    [control.clip('hello', true), { t: 'clip', s: 'hello', paste: true }],
    [control.debug('x'.repeat(400)), { t: 'debug', s: 'x'.repeat(300) }],
    [control.swipe('change', 'h', 5, -99), { t: 'swipe', phase: 'change', axis: 'h', p: 3, v: -50 }],
    [control.app('forcequit', 42.7), { t: 'app', a: 'forcequit', pid: 42 }],
    [control.launch('com.example.App'), { t: 'launch', bundle: 'com.example.App' }],
    [control.getIcon('com.example.App'), { t: 'geticon', bundle: 'com.example.App' }],
    [control.apps(), { t: 'apps' }],
    [control.installed(), { t: 'installed' }],
  ];
  for (const [built, wire] of cases) assert.deepEqual(JSON.parse(JSON.stringify(built)), wire);
});

test('a key the computer has no key for is refused when built', () => {
  for (const bad of ['!', ' ', '', 'ab', 'f13', 'ğ']) assert.throws(() => control.key(bad), RangeError, bad);
});

test('text is split every 500 user-perceived characters, never inside one', () => {
  const family = '👨‍👩‍👧';  // one character of eight code units
  const text = family.repeat(501) + 'ğ';
  const commands = textCommands(text);
  assert.equal(commands.length, 2);
  assert.deepEqual(commands.map((c) => (c.t === 'text' ? c.s : '')), [family.repeat(500), family + 'ğ']);
  assert.deepEqual(textCommands(''), []);
});

test('replies: status with and without the screen, cursor clamped, anything else ignored', () => {
  const cases: [Record<string, unknown>, unknown][] = [
    [{ t: 'status', input: true, screen: [1512, 982] }, { t: 'status', input: true, screen: { width: 1512, height: 982 } }],
    [{ t: 'status', input: false }, { t: 'status', input: false }],
    [{ t: 'status', input: true, screen: [0, 982] }, { t: 'status', input: true }],
    [{ t: 'status' }, undefined],
    [{ t: 'cursor', x: 0.5, y: 1.2 }, { t: 'cursor', x: 0.5, y: 1 }],
    [{ t: 'cursor', x: '0.5', y: 0 }, undefined],
    [{ t: 'apps', items: [] }, undefined],
  ];
  for (const [message, reply] of cases) assert.deepEqual(readReply(message), reply, JSON.stringify(message));
});
