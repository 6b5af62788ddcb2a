// Typing through a hidden text field. The field holds a sentinel so that Backspace always has
// something to delete; each change of its value becomes `key delete` for every character
// removed and `text` for what was added. Printable characters always travel as text, so the
// phone's keyboard layout and input method never matter.
import { CHARACTER_KEYS, control, graphemes, isKeyName, textCommands, type Command, type Modifier } from './control';

export const SENTINEL = '_'.repeat(100);

// Commands that turn the field's old value into the new one.
export function diffField(before: string, after: string): Command[] {
  const old = graphemes(before), now = graphemes(after);
  let same = 0;
  while (same < old.length && same < now.length && old[same] === now[same]) same++;
  const commands: Command[] = [];
  for (let i = same; i < old.length; i++) commands.push(control.key('delete'));
  // Some keyboards insert a line break instead of sending Enter: it is the Return key.
  now.slice(same).join('').split(/\r\n|\n|\r/).forEach((line, i) => {
    if (i > 0) commands.push(control.key('return'));
    commands.push(...textCommands(line));
  });
  return commands;
}

// Re-seed when Backspace could soon find the field empty, or when it has grown long.
export function needsReseed(value: string, sentinel: string = SENTINEL): boolean {
  const length = graphemes(value).length;
  return length < 1 || length > 2 * graphemes(sentinel).length;
}

// A held or latched modifier turns a single typed character into a shortcut (Ctrl + c).
export function withModifiers(commands: Command[], modifiers: readonly Modifier[]): Command[] {
  if (modifiers.length === 0) return commands;
  return commands.map((command) => {
    if (command.t === 'key') return control.key(command.k, new Set([...command.m, ...modifiers]));
    if (command.t === 'text') {
      const key = keyForCharacter(command.s);
      if (key) return control.key(key, new Set([...(key.length === 1 && command.s !== key ? ['shift' as const] : []), ...modifiers]));
    }
    return command;
  });
}

function keyForCharacter(s: string): string | undefined {
  if (s === ' ') return 'space';
  if (s === '\n') return 'return';
  if (s === '\t') return 'tab';
  const lower = s.toLowerCase();
  return s.length === 1 && lower.length === 1 && CHARACTER_KEYS.includes(lower) ? lower : undefined;
}

// The part of a KeyboardEvent this module reads.
export interface KeyEventLike {
  key: string;
  code?: string;
  keyCode?: number;
  isComposing?: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

const NAMED: Record<string, string> = {
  Enter: 'return', Backspace: 'delete', Delete: 'forwarddelete', Escape: 'escape', Tab: 'tab',
  ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down',
  Home: 'home', End: 'end', PageUp: 'pageup', PageDown: 'pagedown',
  F1: 'f1', F2: 'f2', F3: 'f3', F4: 'f4', F5: 'f5', F6: 'f6', F7: 'f7', F8: 'f8', F9: 'f9', F10: 'f10', F11: 'f11', F12: 'f12',
};

// Physical keys by their code: with Alt held the character is a different one (Alt+a gives å
// on a Mac), but the shortcut means the key.
const BY_CODE: Record<string, string> = {
  Space: 'space', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\',
  Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', Backquote: '`',
};

function keyByCode(code: string | undefined): string | undefined {
  if (!code) return undefined;
  const letter = /^Key([A-Z])$/.exec(code) ?? /^Digit([0-9])$/.exec(code);
  if (letter) return letter[1]!.toLowerCase();
  return BY_CODE[code];
}

export type KeyOutcome =
  | { kind: 'key'; command: Command }  // send it and keep the browser from acting on the key
  | { kind: 'text'; text: string }     // a printable character (only used outside the text field)
  | { kind: 'ignore' };

// A keydown: named keys and shortcuts become `key` with the modifiers held (plus any latched
// from the special keys bar). Keys an input method is composing are left to it.
export function keyFromEvent(event: KeyEventLike, latched: readonly Modifier[] = []): KeyOutcome {
  if (event.isComposing || event.keyCode === 229 || event.key === 'Unidentified' || event.key === 'Process')
    return { kind: 'ignore' };
  const held = new Set<Modifier>(latched);
  if (event.metaKey) held.add('cmd');
  if (event.ctrlKey) held.add('ctrl');
  if (event.altKey) held.add('alt');
  const shortcut = held.has('cmd') || held.has('ctrl') || held.has('alt');
  if (event.shiftKey) held.add('shift');
  const named = NAMED[event.key];
  if (named) return { kind: 'key', command: control.key(named, held) };
  if (shortcut) {
    const key = keyByCode(event.code) ?? (isKeyName(event.key) && event.key.length === 1 ? event.key : undefined);
    return key ? { kind: 'key', command: control.key(key, held) } : { kind: 'ignore' };
  }
  if (graphemes(event.key).length === 1 && event.key !== 'Dead') return { kind: 'text', text: event.key };
  return { kind: 'ignore' };
}
