import { test } from 'node:test';
import assert from 'node:assert/strict';
import type { Command } from '../src/core/control';
import { diffField, keyFromEvent, needsReseed, SENTINEL, withModifiers, type KeyEventLike } from '../src/core/keyboardDiff';

const del: Command = { t: 'key', k: 'delete', m: [] };
const text = (s: string): Command => ({ t: 'text', s });

test('a change of the field is deletes for what went and text for what came', () => {
  const cases: { name: string; before: string; after: string; expect: unknown[] }[] = [
    { name: 'typing a letter', before: SENTINEL, after: SENTINEL + 'a', expect: [text('a')] },
    { name: 'backspace eats the sentinel', before: SENTINEL, after: SENTINEL.slice(1), expect: [del] },
    { name: 'autocorrect rewrites the last word', before: '__teh', after: '__the ', expect: [del, del, text('he ')] },
    { name: 'an emoji is one character to delete', before: '__a😀', after: '__a', expect: [del] },
    { name: 'a family emoji is one character too', before: '__👨‍👩‍👧', after: '__', expect: [del] },
    { name: 'a combining accent replaces the letter it joins', before: '__e', after: '__e\u0301', expect: [del, text('e\u0301')] },
    { name: 'Turkish letters travel as they are', before: '__', after: '__Merhaba ğüşıöç İ 😀', expect: [text('Merhaba ğüşıöç İ 😀')] },
    { name: 'a composition committed at once', before: '__', after: '__日本語', expect: [text('日本語')] },
    { name: 'a line break is the Return key', before: '__', after: '__ok\nthen', expect: [text('ok'), { t: 'key', k: 'return', m: [] }, text('then')] },
    { name: 'nothing changed', before: '__x', after: '__x', expect: [] },
  ];
  for (const { name, before, after, expect } of cases) assert.deepEqual(diffField(before, after), expect, name);
});

test('a long paste is split every 500 characters', () => {
  const commands = diffField('_', '_' + 'ş'.repeat(1200));
  assert.deepEqual(commands.map((c) => (c.t === 'text' ? [...new Intl.Segmenter().segment(c.s)].length : -1)), [500, 500, 200]);
});

test('the field is re-seeded when empty or grown past twice the sentinel', () => {
  const cases: [string, boolean][] = [['', true], ['_', false], [SENTINEL, false], [SENTINEL + SENTINEL, false], [SENTINEL + SENTINEL + 'x', true]];
  for (const [value, expect] of cases) assert.equal(needsReseed(value), expect, `${value.length}`);
});

const key = (k: string, m: string[] = []) => ({ kind: 'key', command: { t: 'key', k, m } });
const ev = (key: string, more: Partial<KeyEventLike> = {}): KeyEventLike =>
  ({ key, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...more });

test('keydown: named keys and shortcuts become key with their modifiers; printable keys are text', () => {
  const cases: { name: string; event: KeyEventLike; latched?: ('ctrl' | 'cmd')[]; expect: unknown }[] = [
    { name: 'Return', event: ev('Enter'), expect: key('return') },
    { name: 'Backspace', event: ev('Backspace'), expect: key('delete') },
    { name: 'Delete', event: ev('Delete'), expect: key('forwarddelete') },
    { name: 'Shift+Tab', event: ev('Tab', { shiftKey: true }), expect: key('tab', ['shift']) },
    { name: 'arrows', event: ev('ArrowUp'), expect: key('up') },
    { name: 'F5', event: ev('F5'), expect: key('f5') },
    { name: 'PageDown', event: ev('PageDown'), expect: key('pagedown') },
    { name: 'Control-A', event: ev('a', { code: 'KeyA', ctrlKey: true }), expect: key('a', ['ctrl']) },
    { name: 'Control-Shift-C', event: ev('C', { code: 'KeyC', ctrlKey: true, shiftKey: true }), expect: key('c', ['ctrl', 'shift']) },
    { name: 'Alt+a on a Mac gives å; the key is a', event: ev('å', { code: 'KeyA', altKey: true }), expect: key('a', ['alt']) },
    { name: 'Cmd+Space', event: ev(' ', { code: 'Space', metaKey: true }), expect: key('space', ['cmd']) },
    { name: 'latched Ctrl from the bar', event: ev('c', { code: 'KeyC' }), latched: ['ctrl'], expect: key('c', ['ctrl']) },
    { name: 'a letter is text', event: ev('ğ', { code: 'BracketLeft' }), expect: { kind: 'text', text: 'ğ' } },
    { name: 'shifted letter is text', event: ev('İ', { shiftKey: true }), expect: { kind: 'text', text: 'İ' } },
    { name: 'a composing key is left to the input method', event: ev('a', { isComposing: true }), expect: { kind: 'ignore' } },
    { name: 'Android keyCode 229', event: ev('Unidentified', { keyCode: 229 }), expect: { kind: 'ignore' } },
    { name: 'a modifier alone', event: ev('Control', { ctrlKey: true }), expect: { kind: 'ignore' } },
    { name: 'a dead key', event: ev('Dead'), expect: { kind: 'ignore' } },
    { name: 'Ctrl with a key that has no wire name', event: ev('ğ', { ctrlKey: true }), expect: { kind: 'ignore' } },
  ];
  for (const { name, event, latched, expect } of cases) assert.deepEqual(keyFromEvent(event, latched), expect, name);
});

test('latched modifiers turn a typed character into a shortcut and leave longer text alone', () => {
  assert.deepEqual(withModifiers([text('c')], ['ctrl']), [{ t: 'key', k: 'c', m: ['ctrl'] }]);
  assert.deepEqual(withModifiers([text('C')], ['cmd']), [{ t: 'key', k: 'c', m: ['cmd', 'shift'] }]);
  assert.deepEqual(withModifiers([del], ['alt']), [{ t: 'key', k: 'delete', m: ['alt'] }]);
  assert.deepEqual(withModifiers([text('hello')], ['ctrl']), [text('hello')]);
  assert.deepEqual(withModifiers([text('a')], []), [text('a')]);
});
