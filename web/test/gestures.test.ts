import { test } from 'node:test';
import assert from 'node:assert/strict';
import type { Command } from '../src/core/control';
import {
  DirectRecogniser, MouseRecogniser, TrackpadRecogniser, type Action, type Locator, type Recogniser,
} from '../src/core/gestures';

// A recorded touch sequence: [event, finger, x, y, time in ms].
type Step = ['down' | 'move' | 'up' | 'cancel', number, number, number, number];

const FRAME = 16;

// Replays the steps with an animation frame every 16 ms, and keeps ticking after the last
// step until the recogniser is idle, as the page would.
function replay(recogniser: Recogniser, steps: Step[], until?: number): Action[] {
  const actions: Action[] = [];
  let frame = 0;
  const frames = (limit: number) => {
    while (frame + FRAME <= limit) {
      frame += FRAME;
      actions.push(...recogniser.tick(frame));
    }
  };
  for (const [kind, id, x, y, t] of steps) {
    frames(t);
    actions.push(...recogniser[kind]({ id, x, y, t }));
  }
  const end = until ?? Infinity;
  for (let guard = 0; guard < 2000 && frame < end && (until !== undefined || recogniser.wantsTick()); guard++)
    frames(frame + FRAME);
  return actions;
}

const sends = (actions: Action[]): Command[] =>
  actions.flatMap((a) => (a.kind === 'send' ? [a.command] : []));

// Commands in short words; runs of rmove and of scroll are summed into one entry.
function summary(actions: Action[]): string[] {
  const out: string[] = [];
  let run: { t: string; dx: number; dy: number } | undefined;
  const close = () => {
    if (run) out.push(`${run.t} ${Math.sign(run.dx)},${Math.sign(run.dy)}`);
    run = undefined;
  };
  for (const c of sends(actions)) {
    if (c.t === 'rmove' || c.t === 'scroll') {
      if (run && run.t !== c.t) close();
      run ??= { t: c.t, dx: 0, dy: 0 };
      run.dx += c.dx;
      run.dy += c.dy;
      continue;
    }
    close();
    const parts: string[] = [c.t];
    if ('b' in c) parts.push(c.b);
    if ('n' in c) parts.push(`n=${c.n}`);
    if ('x' in c && c.x !== undefined) parts.push(`@${c.x.toFixed(2)},${c.y!.toFixed(2)}`);
    out.push(parts.join(' '));
  }
  close();
  return out;
}

function total(actions: Action[], t: 'rmove' | 'scroll') {
  return sends(actions).reduce((sum, c) => (c.t === t ? { dx: sum.dx + c.dx, dy: sum.dy + c.dy } : sum), { dx: 0, dy: 0 });
}

// A straight finger path from (x0, y0) to (x1, y1), a sample every 8 ms.
function path(id: number, x0: number, y0: number, x1: number, y1: number, t0: number, t1: number): Step[] {
  const steps: Step[] = [];
  for (let t = t0 + 8; t <= t1; t += 8) {
    const f = (t - t0) / (t1 - t0);
    steps.push(['move', id, x0 + (x1 - x0) * f, y0 + (y1 - y0) * f, t]);
  }
  return steps;
}

// Two fingers' paths merged in time order, as the browser delivers them.
function together(a: Step[], b: Step[]): Step[] {
  return [...a, ...b].sort((x, y) => x[4] - y[4]);
}

// The picture covers page x 0…400, y 100…300 and maps linearly onto the screen.
const locator: Locator = {
  at: (p) => (p.x < 0 || p.x > 400 || p.y < 100 || p.y > 300 ? undefined : { x: p.x / 400, y: (p.y - 100) / 200 }),
  clamped: (p) => ({ x: Math.min(1, Math.max(0, p.x / 400)), y: Math.min(1, Math.max(0, (p.y - 100) / 200)) }),
};

const trackpadCases: { name: string; steps: Step[]; expect: string[] }[] = [
  { name: 'tap clicks once, after the double-tap window', expect: ['click left n=1'],
    steps: [['down', 1, 100, 100, 1000], ['up', 1, 102, 101, 1080]] },
  { name: 'double tap is one click with count 2', expect: ['click left n=2'],
    steps: [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1060], ['down', 1, 110, 105, 1200], ['up', 1, 110, 105, 1260]] },
  { name: 'two taps too far apart are two single clicks', expect: ['click left n=1', 'click left n=1'],
    steps: [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1060], ['down', 1, 300, 100, 1200], ['up', 1, 300, 100, 1260]] },
  { name: 'two taps too far apart in time are two single clicks', expect: ['click left n=1', 'click left n=1'],
    steps: [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1060], ['down', 1, 100, 100, 1500], ['up', 1, 100, 100, 1560]] },
  { name: 'one finger moves the pointer without clicking', expect: ['rmove 1,-1'],
    steps: [['down', 1, 100, 200, 1000], ...path(1, 100, 200, 200, 150, 1000, 1200), ['up', 1, 200, 150, 1210]] },
  { name: 'tap, then touch and drag, drags', expect: ['down left', 'rmove 1,0', 'up left'],
    steps: [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1060], ['down', 1, 100, 100, 1200],
      ...path(1, 100, 100, 200, 100, 1200, 1400), ['up', 1, 200, 100, 1410]] },
  { name: 'long press, then drag, drags', expect: ['down left', 'rmove 0,1', 'up left'],
    steps: [['down', 1, 100, 100, 1000], ['move', 1, 102, 101, 1300],
      ...path(1, 102, 101, 102, 200, 1600, 1800), ['up', 1, 102, 200, 1810]] },
  { name: 'long press without moving is a press and release', expect: ['down left', 'up left'],
    steps: [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1700]] },
  { name: 'two-finger tap is a right click', expect: ['click right n=1'],
    steps: [['down', 1, 100, 100, 1000], ['down', 2, 160, 100, 1020], ['up', 1, 100, 100, 1120], ['up', 2, 160, 100, 1130]] },
  { name: 'two-finger drag down scrolls with a positive dy', expect: ['scroll 0,1'],
    steps: [['down', 1, 100, 100, 1000], ['down', 2, 160, 100, 1000],
      ...together(path(1, 100, 100, 100, 300, 1000, 1200), path(2, 160, 100, 160, 300, 1000, 1200)),
      ['up', 1, 100, 300, 1210], ['up', 2, 160, 300, 1210]] },
  { name: 'two-finger drag left scrolls with a negative dx', expect: ['scroll -1,0'],
    steps: [['down', 1, 300, 100, 1000], ['down', 2, 300, 160, 1000],
      ...together(path(1, 300, 100, 100, 100, 1000, 1200), path(2, 300, 160, 100, 160, 1000, 1200)),
      ['up', 1, 100, 100, 1210], ['up', 2, 100, 160, 1210]] },
  { name: 'pinch sends nothing', expect: [],
    steps: [['down', 1, 150, 200, 1000], ['down', 2, 250, 200, 1000],
      ...together(path(1, 150, 200, 50, 200, 1000, 1200), path(2, 250, 200, 350, 200, 1000, 1200)),
      ['up', 1, 50, 200, 1210], ['up', 2, 350, 200, 1210]] },
  { name: 'a touch after the double-tap window clicks, then moves', expect: ['click left n=1', 'rmove 1,0'],
    steps: [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1060], ['down', 1, 100, 100, 1500],
      ...path(1, 100, 100, 200, 100, 1500, 1700), ['up', 1, 200, 100, 1710]] },
  { name: 'a slow two-finger press is no right click', expect: [],
    steps: [['down', 1, 100, 100, 1000], ['down', 2, 160, 100, 1020], ['up', 1, 100, 100, 1400], ['up', 2, 160, 100, 1410]] },
  { name: 'a second finger ends a drag', expect: ['down left', 'rmove 1,0', 'up left', 'scroll 0,1'],
    steps: [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1060], ['down', 1, 100, 100, 1200],
      ...path(1, 100, 100, 200, 100, 1200, 1400), ['down', 2, 260, 100, 1410],
      ...together(path(1, 200, 100, 200, 200, 1410, 1600), path(2, 260, 100, 260, 200, 1410, 1600)),
      ['up', 1, 200, 200, 1800], ['up', 2, 260, 200, 1800]] },
  { name: 'cancel lets go of a drag', expect: ['down left', 'rmove 1,0', 'up left'],
    steps: [['down', 1, 100, 100, 1000], ['move', 1, 101, 100, 1200],
      ...path(1, 101, 100, 200, 100, 1600, 1700), ['cancel', 1, 200, 100, 1710]] },
  { name: 'a cancelled touch is no tap', expect: [],
    steps: [['down', 1, 100, 100, 1000], ['cancel', 1, 100, 100, 1050]] },
  { name: 'three fingers belong to the system', expect: [],
    steps: [['down', 1, 100, 100, 1000], ['down', 2, 150, 100, 1010], ['down', 3, 200, 100, 1020],
      ...path(1, 100, 100, 100, 300, 1020, 1200), ['up', 1, 100, 300, 1210], ['up', 2, 150, 100, 1210], ['up', 3, 200, 100, 1210]] },
];

test('trackpad mode turns recorded touch sequences into commands', () => {
  for (const { name, steps, expect } of trackpadCases)
    assert.deepEqual(summary(replay(new TrackpadRecogniser(), steps)), expect, name);
});

test('trackpad tap is held back for the double-tap window, then sent once', () => {
  const r = new TrackpadRecogniser();
  const early = replay(r, [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1060]], 1300);
  assert.deepEqual(sends(early), []);
  const late = replay(r, [], 1400);
  assert.deepEqual(sends(late), [{ t: 'click', b: 'left', n: 1 }]);
});

test('trackpad movement is sent at most once per frame, accelerates, and carries the remainder', () => {
  const slow = replay(new TrackpadRecogniser(), [['down', 1, 0, 0, 0], ...path(1, 0, 0, 100, 0, 0, 1000), ['up', 1, 100, 0, 1001]]);
  const fast = replay(new TrackpadRecogniser(), [['down', 1, 0, 0, 0], ...path(1, 0, 0, 100, 0, 0, 50), ['up', 1, 100, 0, 51]]);
  // Slow: 100 px/s; fast: 2000 px/s. The same finger distance moves the pointer farther fast.
  assert.ok(total(fast, 'rmove').dx > 2 * total(slow, 'rmove').dx, JSON.stringify([total(fast, 'rmove'), total(slow, 'rmove')]));
  // The remainder is carried: a slow movement of 100 px in 1 px steps is not rounded away.
  assert.ok(total(slow, 'rmove').dx >= 30, JSON.stringify(total(slow, 'rmove')));
  assert.equal(total(slow, 'rmove').dy, 0);
  const moves = sends(slow).filter((c) => c.t === 'rmove').length;
  assert.ok(moves <= Math.ceil(1000 / FRAME) + 1, `${moves} rmoves in 1 s`);
  for (const c of sends(fast)) if (c.t === 'rmove') assert.ok(Number.isInteger(c.dx) && Math.abs(c.dx) <= 500);
  // Zoomed in twice, the same movement goes half as far on the computer.
  const zoomed = new TrackpadRecogniser();
  zoomed.zoom = 2;
  const half = total(replay(zoomed, [['down', 1, 0, 0, 0], ...path(1, 0, 0, 100, 0, 0, 50), ['up', 1, 100, 0, 51]]), 'rmove').dx;
  assert.ok(Math.abs(half - total(fast, 'rmove').dx / 2) <= 1, `${half}`);
});

test('two-finger scrolling follows the finger pixel for pixel, then glides on and stops', () => {
  const fingers = (t1: number, lift: number): Step[] => [
    ['down', 1, 100, 100, 1000], ['down', 2, 160, 100, 1000],
    ...together(path(1, 100, 100, 100, 300, 1000, t1), path(2, 160, 100, 160, 300, 1000, t1)),
    ['up', 1, 100, 300, lift], ['up', 2, 160, 300, lift]];
  // Fingers held still before lifting: exactly the finger distance, no inertia.
  assert.deepEqual(total(replay(new TrackpadRecogniser(), fingers(1200, 1400)), 'scroll'), { dx: 0, dy: 200 });
  // Lifted while moving at 1000 px/s: the scroll goes on and ends by itself.
  const r = new TrackpadRecogniser();
  const flung = replay(r, fingers(1200, 1201));
  const dy = total(flung, 'scroll').dy;
  assert.ok(dy > 400 && dy < 800, `scrolled ${dy}`);
  assert.equal(r.wantsTick(), false);
  // A new touch stops the glide at once.
  const stopped = new TrackpadRecogniser();
  const before = replay(stopped, fingers(1200, 1201), 1300);
  const after = replay(stopped, [['down', 1, 0, 0, 1310], ['up', 1, 0, 0, 1900]]);
  assert.ok(total(before, 'scroll').dy < dy);
  assert.deepEqual(sends(after).filter((c) => c.t === 'scroll'), []);
});

test('pinch zooms the video about the fingers by the ratio of their spread', () => {
  const actions = replay(new TrackpadRecogniser(), [['down', 1, 150, 200, 1000], ['down', 2, 250, 200, 1000],
    ...together(path(1, 150, 200, 50, 200, 1000, 1200), path(2, 250, 200, 350, 200, 1000, 1200)),
    ['up', 1, 50, 200, 1210], ['up', 2, 350, 200, 1210]]);
  const views = actions.flatMap((a) => (a.kind === 'view' ? [a] : []));
  const factor = views.reduce((f, v) => f * v.factor, 1);
  assert.ok(Math.abs(factor - 3) < 0.35, `zoomed by ${factor}`);  // 100 px apart → 300 px
  for (const v of views) assert.ok(Math.abs(v.x - 200) <= 2 && v.y === 200, JSON.stringify(v));
});

test('long press gives haptic feedback as the button goes down', () => {
  const actions = replay(new TrackpadRecogniser(), [['down', 1, 100, 100, 1000], ['up', 1, 100, 100, 1700]]);
  const kinds = actions.map((a) => (a.kind === 'send' ? a.command.t : a.kind));
  assert.deepEqual(kinds, ['haptic', 'down', 'up']);
});

const directCases: { name: string; steps: Step[]; expect: string[] }[] = [
  { name: 'tap clicks where it touches', expect: ['click left n=1 @0.25,0.75'],
    steps: [['down', 1, 100, 250, 1000], ['up', 1, 100, 250, 1080]] },
  { name: 'double tap is one click with count 2 at the first tap', expect: ['click left n=2 @0.25,0.75'],
    steps: [['down', 1, 100, 250, 1000], ['up', 1, 100, 250, 1050], ['down', 1, 104, 252, 1150], ['up', 1, 104, 252, 1200]] },
  { name: 'drag presses, moves and releases', expect: ['down left @0.25,0.50', 'move @0.50,0.50', 'move @0.75,0.50', 'up left @0.75,0.50'],
    steps: [['down', 1, 100, 200, 1000], ['move', 1, 200, 200, 1100], ['move', 1, 300, 200, 1200], ['up', 1, 300, 200, 1220]] },
  { name: 'long press is a right click', expect: ['click right n=1 @0.50,0.50'],
    steps: [['down', 1, 200, 200, 1000], ['move', 1, 203, 202, 1300], ['up', 1, 203, 202, 1900]] },
  { name: 'a touch in the letterbox bars does nothing', expect: [],
    steps: [['down', 1, 200, 50, 1000], ['up', 1, 200, 50, 1080], ['down', 1, 200, 50, 1200], ['move', 1, 250, 150, 1300], ['up', 1, 250, 150, 1320]] },
  { name: 'a second finger within the hold-back makes a scroll, not a click', expect: ['scroll 0,-1'],
    steps: [['down', 1, 100, 250, 1000], ['down', 2, 160, 250, 1040],
      ...together(path(1, 100, 250, 100, 150, 1040, 1300), path(2, 160, 250, 160, 150, 1040, 1300)),
      ['up', 1, 100, 150, 1500], ['up', 2, 160, 150, 1500]] },
  { name: 'two-finger tap is a right click where the first finger touched', expect: ['click right n=1 @0.50,0.50'],
    steps: [['down', 1, 200, 200, 1000], ['down', 2, 260, 200, 1030], ['up', 1, 200, 200, 1100], ['up', 2, 260, 200, 1110]] },
  { name: 'pinch zooms and sends nothing', expect: [],
    steps: [['down', 1, 150, 200, 1000], ['down', 2, 250, 200, 1000],
      ...together(path(1, 150, 200, 100, 200, 1000, 1200), path(2, 250, 200, 300, 200, 1000, 1200)),
      ['up', 1, 100, 200, 1210], ['up', 2, 300, 200, 1210]] },
  { name: 'a long press that wandered is a drag, not a right click', expect: ['down left @0.50,0.50', 'move @0.50,0.75', 'up left @0.50,0.75'],
    steps: [['down', 1, 200, 200, 1000], ['move', 1, 200, 250, 1300], ['up', 1, 200, 250, 1900]] },
  { name: 'cancel releases a drag where the pointer is', expect: ['down left @0.25,0.50', 'move @0.50,0.50', 'up left'],
    steps: [['down', 1, 100, 200, 1000], ['move', 1, 200, 200, 1100], ['cancel', 1, 200, 200, 1120]] },
];

test('direct mode turns recorded touch sequences into commands at the touched points', () => {
  for (const { name, steps, expect } of directCases)
    assert.deepEqual(summary(replay(new DirectRecogniser(locator), steps)), expect, name);
});

test('the mouse: pointer follows, buttons press where they are, wheel scrolls, Ctrl+wheel zooms', () => {
  const m = new MouseRecogniser(locator);
  const run = (f: () => Action[]) => [...f(), ...m.tick(0)];
  const cases: { name: string; act: () => Action[]; expect: string[] }[] = [
    { name: 'moves inside the picture are coalesced to the last', act: () => [...m.move({ x: 40, y: 120 }), ...m.move({ x: 100, y: 150 })], expect: ['move @0.25,0.25'] },
    { name: 'a move outside without a button is dropped', act: () => m.move({ x: 500, y: 150 }), expect: [] },
    { name: 'left press', act: () => m.down({ x: 100, y: 250 }, 0), expect: ['down left @0.25,0.75'] },
    { name: 'a drag off the picture clamps', act: () => m.move({ x: 500, y: 250 }), expect: ['move @1.00,0.75'] },
    { name: 'left release', act: () => m.up({ x: 300, y: 250 }, 0), expect: ['up left @0.75,0.75'] },
    { name: 'right button', act: () => [...m.down({ x: 200, y: 200 }, 2), ...m.up({ x: 200, y: 200 }, 2)], expect: ['down right @0.50,0.50', 'up right @0.50,0.50'] },
    { name: 'middle button is not sent', act: () => [...m.down({ x: 200, y: 200 }, 1), ...m.up({ x: 200, y: 200 }, 1)], expect: [] },
    { name: 'a press in the bars is ignored', act: () => [...m.down({ x: 200, y: 20 }, 0), ...m.up({ x: 200, y: 200 }, 0)], expect: [] },
    { name: 'wheel down scrolls content up (negative dy)', act: () => [...m.wheel({ x: 200, y: 200, dx: 0, dy: 30, ctrl: false }), ...m.wheel({ x: 200, y: 200, dx: 0, dy: 70, ctrl: false })], expect: ['scroll 0,-1'] },
    { name: 'cancel releases held buttons', act: () => [...m.down({ x: 200, y: 200 }, 0), ...m.cancel()], expect: ['down left @0.50,0.50', 'up left'] },
  ];
  for (const { name, act, expect } of cases) assert.deepEqual(summary(run(act)), expect, name);
  assert.deepEqual(sends(run(() => m.wheel({ x: 200, y: 200, dx: -20, dy: 100, ctrl: false }))), [{ t: 'scroll', dx: 20, dy: -100 }]);
  // A middle-button drag pans the picture by the pointer's travel and sends nothing.
  const pan = [...m.down({ x: 200, y: 200 }, 1), ...m.move({ x: 230, y: 190 }), ...m.move({ x: 240, y: 200 }), ...m.up({ x: 240, y: 200 }, 1), ...m.tick(0)];
  assert.deepEqual(pan.map((a) => (a.kind === 'view' ? [a.factor, a.dx, a.dy] : a.kind)), [[1, 30, -10], [1, 10, 10]]);
  const zoom = m.wheel({ x: 200, y: 200, dx: 0, dy: -100, ctrl: true });
  assert.equal(zoom.length, 1);
  assert.ok(zoom[0]!.kind === 'view' && zoom[0]!.factor > 1 && zoom[0]!.x === 200);
  assert.deepEqual(m.tick(0), []);
  assert.equal(m.wantsTick(), false);
});
