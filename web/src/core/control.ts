// Builders for the commands the viewer sends on `control`, and readers for what comes back.
// Builders clamp into the ranges the computer accepts, so a caller cannot build a command
// the other side would drop.

export type Button = 'left' | 'right';
export type Modifier = 'cmd' | 'ctrl' | 'alt' | 'shift';
export const MODIFIERS: readonly Modifier[] = ['cmd', 'ctrl', 'alt', 'shift'];
export type MediaKey = 'volup' | 'voldown' | 'mute' | 'play' | 'next' | 'prev' | 'brightup' | 'brightdown';
export type SwipePhase = 'begin' | 'change' | 'end' | 'cancel';
export type AppAction = 'activate' | 'hide' | 'minimize' | 'quit' | 'forcequit';
export type DictationPhase = 'start' | 'end' | 'cancel';

export const NAMED_KEYS = [
  'return', 'tab', 'space', 'delete', 'escape', 'forwarddelete', 'home', 'end', 'pageup', 'pagedown',
  'left', 'right', 'up', 'down',
  'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9', 'f10', 'f11', 'f12',
] as const;
export type NamedKey = (typeof NAMED_KEYS)[number];

// The characters that have a key of their own (unshifted US layout).
export const CHARACTER_KEYS = "abcdefghijklmnopqrstuvwxyz0123456789=-][';\\,/.`";

export const MAX_TEXT_CLUSTERS = 500;
export const MAX_RMOVE = 500;
export const MAX_SCROLL = 2000;

export interface Point { x: number; y: number }

export type Command =
  | { t: 'move'; x: number; y: number }
  | { t: 'rmove'; dx: number; dy: number }
  | { t: 'down' | 'up'; b: Button; x?: number; y?: number }
  | { t: 'click'; b: Button; n: 1 | 2 | 3; x?: number; y?: number }
  | { t: 'scroll'; dx: number; dy: number }
  | { t: 'text'; s: string }
  | { t: 'key'; k: string; m: Modifier[] }
  | { t: 'media'; k: MediaKey }
  | { t: 'localcursor' | 'clipsync' | 'audio'; on: boolean }
  | { t: 'dictate'; id: string; phase: DictationPhase; cleanup?: boolean }
  | { t: 'clip'; s: string; paste: boolean }
  | { t: 'debug'; s: string }
  | { t: 'swipe'; phase: SwipePhase; axis: 'h' | 'v'; p: number; v: number }
  | { t: 'app'; a: AppAction; pid: number }
  | { t: 'launch' | 'geticon'; bundle: string }
  | { t: 'apps' | 'installed' };

const clamp = (value: number, low: number, high: number) =>
  Number.isFinite(value) ? Math.min(high, Math.max(low, value)) : 0;
const unit = (value: number) => clamp(value, 0, 1);
const at = (point?: Point) => (point ? { x: unit(point.x), y: unit(point.y) } : {});

export function isKeyName(name: string): boolean {
  const lower = name.toLowerCase();
  return (NAMED_KEYS as readonly string[]).includes(lower) || (lower.length === 1 && CHARACTER_KEYS.includes(lower));
}

// Modifiers in a fixed order without repeats.
function modifierList(modifiers: Iterable<Modifier>): Modifier[] {
  const set = new Set(modifiers);
  return MODIFIERS.filter((m) => set.has(m));
}

export const control = {
  move: (point: Point): Command => ({ t: 'move', x: unit(point.x), y: unit(point.y) }),
  rmove: (dx: number, dy: number): Command =>
    ({ t: 'rmove', dx: clamp(dx, -MAX_RMOVE, MAX_RMOVE), dy: clamp(dy, -MAX_RMOVE, MAX_RMOVE) }),
  down: (b: Button = 'left', point?: Point): Command => ({ t: 'down', b, ...at(point) }),
  up: (b: Button = 'left', point?: Point): Command => ({ t: 'up', b, ...at(point) }),
  click: (b: Button = 'left', n: 1 | 2 | 3 = 1, point?: Point): Command => ({ t: 'click', b, n, ...at(point) }),
  scroll: (dx: number, dy: number): Command =>
    ({ t: 'scroll', dx: clamp(dx, -MAX_SCROLL, MAX_SCROLL), dy: clamp(dy, -MAX_SCROLL, MAX_SCROLL) }),
  // Throws on a name the computer has no key for: key names come from tables, not from users.
  key: (k: string, m: Iterable<Modifier> = []): Command => {
    if (!isKeyName(k)) throw new RangeError(`no key named ${JSON.stringify(k)}`);
    return { t: 'key', k: k.toLowerCase(), m: modifierList(m) };
  },
  media: (k: MediaKey): Command => ({ t: 'media', k }),
  localCursor: (on: boolean): Command => ({ t: 'localcursor', on }),
  clipSync: (on: boolean): Command => ({ t: 'clipsync', on }),
  audio: (on: boolean): Command => ({ t: 'audio', on }),
  dictate: (id: string, phase: DictationPhase, cleanup?: boolean): Command =>
    phase === 'end' && cleanup !== undefined ? { t: 'dictate', id, phase, cleanup } : { t: 'dictate', id, phase },
  clip: (s: string, paste = false): Command => ({ t: 'clip', s, paste }),
  debug: (s: string): Command => ({ t: 'debug', s: s.slice(0, 300) || '-' }),
  swipe: (phase: SwipePhase, axis: 'h' | 'v', p: number, v = 0): Command =>
    ({ t: 'swipe', phase, axis, p: clamp(p, -3, 3), v: clamp(v, -50, 50) }),
  app: (a: AppAction, pid: number): Command => ({ t: 'app', a, pid: Math.trunc(pid) }),
  launch: (bundle: string): Command => ({ t: 'launch', bundle }),
  getIcon: (bundle: string): Command => ({ t: 'geticon', bundle }),
  apps: (): Command => ({ t: 'apps' }),
  installed: (): Command => ({ t: 'installed' }),
};

const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
export function graphemes(text: string): string[] {
  return Array.from(segmenter.segment(text), (part) => part.segment);
}

// A text as `text` commands of at most 500 user-perceived characters each; none for "".
export function textCommands(text: string): Command[] {
  const clusters = graphemes(text);
  const commands: Command[] = [];
  for (let i = 0; i < clusters.length; i += MAX_TEXT_CLUSTERS)
    commands.push({ t: 'text', s: clusters.slice(i, i + MAX_TEXT_CLUSTERS).join('') });
  return commands;
}

// What the computer sends back that the input layer uses.
export type Reply =
  | { t: 'status'; input: boolean; screen?: { width: number; height: number } }
  | { t: 'cursor'; x: number; y: number };

export function readReply(message: Record<string, unknown>): Reply | undefined {
  const number = (value: unknown) => typeof value === 'number' && Number.isFinite(value);
  if (message.t === 'status' && typeof message.input === 'boolean') {
    const screen = message.screen;
    if (Array.isArray(screen) && screen.length === 2 && number(screen[0]) && number(screen[1]) &&
        (screen[0] as number) > 0 && (screen[1] as number) > 0)
      return { t: 'status', input: message.input, screen: { width: screen[0] as number, height: screen[1] as number } };
    return { t: 'status', input: message.input };
  }
  if (message.t === 'cursor' && number(message.x) && number(message.y))
    return { t: 'cursor', x: unit(message.x as number), y: unit(message.y as number) };
  return undefined;
}
