// The bar of keys a phone keyboard lacks: Esc, Tab, arrows, latching modifiers, editing and
// function keys. Buttons carry the wire key name in data-key, modifiers in data-modifier.
import type { Modifier } from '../core/control';

export interface KeysBar {
  element: HTMLElement;
  showLatched(latched: ReadonlySet<Modifier>): void;
}

const MODIFIER_KEYS: [Modifier, string, string][] = [
  ['ctrl', 'Ctrl', 'Control'], ['alt', 'Alt', 'Alt (Option)'], ['shift', 'Shift', 'Shift'], ['cmd', 'Cmd', 'Command'],
];
const KEYS: [string, string, string][] = [
  ['escape', 'Esc', 'Escape'], ['tab', 'Tab', 'Tab'],
  ['left', '←', 'Left arrow'], ['up', '↑', 'Up arrow'], ['down', '↓', 'Down arrow'], ['right', '→', 'Right arrow'],
];
const MORE_KEYS: [string, string, string][] = [
  ['forwarddelete', 'Del', 'Delete forward'], ['home', 'Home', 'Home'], ['end', 'End', 'End'],
  ['pageup', 'PgUp', 'Page up'], ['pagedown', 'PgDn', 'Page down'],
  ...Array.from({ length: 12 }, (_, i): [string, string, string] => [`f${i + 1}`, `F${i + 1}`, `F${i + 1}`]),
];

export function buildKeysBar(handlers: { key(name: string): void; toggle(modifier: Modifier): void }): KeysBar {
  const bar = document.createElement('div');
  bar.id = 'special-keys';
  bar.className = 'kv-keys';
  bar.setAttribute('role', 'toolbar');
  bar.setAttribute('aria-label', 'Special keys');
  const button = (label: string, title: string) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.title = title;
    b.setAttribute('aria-label', title);
    return b;
  };
  const modifiers = new Map<Modifier, HTMLButtonElement>();
  for (const [name, label, title] of KEYS.slice(0, 2)) {
    const b = button(label, title);
    b.dataset.key = name;
    bar.append(b);
  }
  for (const [modifier, label, title] of MODIFIER_KEYS) {
    const b = button(label, title);
    b.dataset.modifier = modifier;
    b.setAttribute('aria-pressed', 'false');
    modifiers.set(modifier, b);
    bar.append(b);
  }
  for (const [name, label, title] of [...KEYS.slice(2), ...MORE_KEYS]) {
    const b = button(label, title);
    b.dataset.key = name;
    bar.append(b);
  }
  bar.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target.closest('button') : null;
    if (!target) return;
    if (target.dataset.modifier) handlers.toggle(target.dataset.modifier as Modifier);
    else if (target.dataset.key) handlers.key(target.dataset.key);
  });
  return {
    element: bar,
    showLatched(latched) {
      for (const [modifier, b] of modifiers) b.setAttribute('aria-pressed', String(latched.has(modifier)));
    },
  };
}
