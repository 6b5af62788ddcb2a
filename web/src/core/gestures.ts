// Gesture recognisers: pure state machines over timestamped pointer samples. The DOM layer
// feeds them pointer events (times in milliseconds) and calls tick(now) once per animation
// frame while wantsTick() is true; they answer with actions. Nothing here reads a clock.
import { control, type Button, type Command, type Point } from './control';

export interface Sample { id: number; x: number; y: number; t: number }

export type Action =
  | { kind: 'send'; command: Command }
  // Local zoom of the video by `factor` about the page point (x, y), then a pan by (dx, dy).
  | { kind: 'view'; factor: number; x: number; y: number; dx: number; dy: number }
  | { kind: 'haptic' };

export interface Thresholds {
  tapMs: number;          // longest press that is still a tap
  tapSlop: number;        // farthest a tap may wander, page px
  doubleTapMs: number;    // second press within this after the first tap's lift
  doubleTapSlop: number;  // and this close to it
  longPressMs: number;
  twoFingerTapMs: number; // both fingers up within this of the first touch
  decideSlop: number;     // two fingers: movement that decides between scroll and pinch
}

export const TRACKPAD: Thresholds = {
  tapMs: 250, tapSlop: 10, doubleTapMs: 300, doubleTapSlop: 100, longPressMs: 500, twoFingerTapMs: 250, decideSlop: 10,
};
export const DIRECT: Thresholds = {
  tapMs: 250, tapSlop: 10, doubleTapMs: 250, doubleTapSlop: 60, longPressMs: 650, twoFingerTapMs: 250, decideSlop: 10,
};

export interface Tuning {
  pointerSpeed: number;  // trackpad gain at 600 px/s
  exponent: number;      // acceleration: gain grows with (speed / 600 px/s)^exponent
  scrollSpeed: number;   // computer pixels per finger pixel
}
export const DEFAULT_TUNING: Tuning = { pointerSpeed: 1.5, exponent: 0.5, scrollSpeed: 1 };

const INERTIA_START = 50;  // px/s
const INERTIA_STOP = 10;   // px/s
const INERTIA_DECAY = 0.998;  // velocity factor per ms
const VELOCITY_WINDOW = 100;  // ms
const SPEED_WINDOW = 150;     // ms

const distance = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);

// Velocity (px/s) over the recent samples of a track.
class Track {
  private samples: { x: number; y: number; t: number }[] = [];
  add(x: number, y: number, t: number, window: number): void {
    this.samples.push({ x, y, t });
    while (this.samples.length > 2 && t - this.samples[0]!.t > window) this.samples.shift();
  }
  velocity(now: number, window: number): Point {
    const recent = this.samples.filter((s) => now - s.t <= window);
    if (recent.length < 2) return { x: 0, y: 0 };
    const first = recent[0]!, last = recent[recent.length - 1]!;
    const dt = last.t - first.t;
    return dt > 0 ? { x: ((last.x - first.x) * 1000) / dt, y: ((last.y - first.y) * 1000) / dt } : { x: 0, y: 0 };
  }
  clear(): void { this.samples = []; }
}

// Two-finger gestures shared by both touch modes: scroll with inertia, or pinch to zoom.
class TwoFingers {
  private kind: 'undecided' | 'scroll' | 'pinch' = 'undecided';
  private startCentre: Point;
  private startSpread: number;
  private lastCentre: Point;
  private lastSpread: number;
  private pendingScroll = { x: 0, y: 0 };
  private track = new Track();
  moved = false;

  constructor(a: Sample, b: Sample, private readonly thresholds: Thresholds, private readonly tuning: Tuning) {
    this.startCentre = this.lastCentre = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
    this.startSpread = this.lastSpread = distance(a, b);
    this.track.add(this.lastCentre.x, this.lastCentre.y, Math.max(a.t, b.t), VELOCITY_WINDOW);
  }

  move(a: Sample, b: Sample, t: number, out: Action[]): void {
    const centre = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
    const spread = distance(a, b);
    if (this.kind === 'undecided') {
      const pan = distance(centre, this.startCentre), pinch = Math.abs(spread - this.startSpread);
      if (Math.max(pan, pinch) < this.thresholds.decideSlop) return;
      this.kind = pinch > pan ? 'pinch' : 'scroll';
      this.moved = true;
    }
    if (this.kind === 'scroll') {
      this.pendingScroll.x += (centre.x - this.lastCentre.x) * this.tuning.scrollSpeed;
      this.pendingScroll.y += (centre.y - this.lastCentre.y) * this.tuning.scrollSpeed;
      this.track.add(centre.x, centre.y, t, VELOCITY_WINDOW);
    } else {
      const factor = this.lastSpread > 0 && spread > 0 ? spread / this.lastSpread : 1;
      out.push({ kind: 'view', factor, x: this.lastCentre.x, y: this.lastCentre.y,
        dx: centre.x - this.lastCentre.x, dy: centre.y - this.lastCentre.y });
    }
    this.lastCentre = centre;
    this.lastSpread = spread;
  }

  flush(out: Action[]): void {
    const dx = Math.round(this.pendingScroll.x), dy = Math.round(this.pendingScroll.y);
    if (dx === 0 && dy === 0) return;
    this.pendingScroll.x -= dx;
    this.pendingScroll.y -= dy;
    out.push({ kind: 'send', command: control.scroll(dx, dy) });
  }

  // The velocity to carry on with after lift-off, if the fingers were scrolling fast enough.
  inertia(now: number): Inertia | undefined {
    if (this.kind !== 'scroll') return undefined;
    const v = this.track.velocity(now, VELOCITY_WINDOW);
    if (Math.hypot(v.x, v.y) < INERTIA_START) return undefined;
    return new Inertia(v.x * this.tuning.scrollSpeed, v.y * this.tuning.scrollSpeed, now);
  }
}

class Inertia {
  private carry = { x: 0, y: 0 };
  constructor(private vx: number, private vy: number, private last: number) {}
  // Scrolls on by the distance covered since the last tick; false once it has stopped.
  tick(now: number, out: Action[]): boolean {
    const dt = now - this.last;
    if (dt <= 0) return true;
    this.last = now;
    const decay = Math.pow(INERTIA_DECAY, dt);
    // Distance under exponential decay over dt: v·(1 − d^dt)/(−ln d), in ms.
    const span = (1 - decay) / -Math.log(INERTIA_DECAY) / 1000;
    this.carry.x += this.vx * span;
    this.carry.y += this.vy * span;
    this.vx *= decay;
    this.vy *= decay;
    const dx = Math.round(this.carry.x), dy = Math.round(this.carry.y);
    if (dx !== 0 || dy !== 0) {
      this.carry.x -= dx;
      this.carry.y -= dy;
      out.push({ kind: 'send', command: control.scroll(dx, dy) });
    }
    return Math.hypot(this.vx, this.vy) >= INERTIA_STOP;
  }
}

export interface Recogniser {
  down(sample: Sample): Action[];
  move(sample: Sample): Action[];
  up(sample: Sample): Action[];
  cancel(sample: Sample): Action[];
  tick(now: number): Action[];
  wantsTick(): boolean;
}

// Touches bookkeeping shared by both touch recognisers.
abstract class TouchRecogniser implements Recogniser {
  protected touches = new Map<number, Sample>();
  protected starts = new Map<number, Sample>();
  protected two: TwoFingers | undefined;
  protected twoStart = 0;
  protected inertia: Inertia | undefined;
  // Set when a gesture is over but fingers are still down: ignore them until all are up.
  protected spent = false;

  constructor(protected readonly thresholds: Thresholds, protected readonly tuning: Tuning) {}

  down(s: Sample): Action[] {
    const out: Action[] = [];
    this.inertia = undefined;
    this.touches.set(s.id, s);
    this.starts.set(s.id, s);
    if (this.spent) return out;
    if (this.touches.size === 1) this.oneDown(s, out);
    else if (this.touches.size === 2) {
      this.leaveOne(s.t, out);
      const [a, b] = [...this.touches.values()] as [Sample, Sample];
      this.two = new TwoFingers(a, b, this.thresholds, this.tuning);
      this.twoStart = Math.min(this.starts.get(a.id)!.t, this.starts.get(b.id)!.t);
    } else {
      // A third finger belongs to the system (screenshots, undo): drop what two were doing.
      this.two?.flush(out);
      this.two = undefined;
      this.spent = true;
    }
    return out;
  }

  move(s: Sample): Action[] {
    const out: Action[] = [];
    if (!this.touches.has(s.id)) return out;
    this.touches.set(s.id, s);
    if (this.spent) return out;
    if (this.two) {
      const [a, b] = [...this.touches.values()] as [Sample, Sample];
      this.two.move(a, b, s.t, out);
    } else if (this.touches.size === 1) this.oneMove(s, out);
    return out;
  }

  up(s: Sample): Action[] { return this.lift(s, false); }
  cancel(s: Sample): Action[] { return this.lift(s, true); }

  private lift(s: Sample, cancelled: boolean): Action[] {
    const out: Action[] = [];
    if (!this.touches.has(s.id)) return out;
    const start = this.starts.get(s.id)!;
    this.touches.delete(s.id);
    this.starts.delete(s.id);
    if (this.two) {
      this.two.flush(out);
      if (this.touches.size === 1) {
        const tapped = !this.two.moved && s.t - this.twoStart <= this.thresholds.twoFingerTapMs;
        if (tapped && !cancelled) this.twoFingerTap(out);
        if (!cancelled && !tapped) this.inertia = this.two.inertia(s.t);
        this.two = undefined;
        this.spent = true;
      }
    } else if (!this.spent && this.touches.size === 0) {
      this.oneUp(s, start, cancelled, out);
    }
    if (this.touches.size === 0) this.spent = false;
    return out;
  }

  tick(now: number): Action[] {
    const out: Action[] = [];
    this.two?.flush(out);
    if (this.inertia && !this.inertia.tick(now, out)) this.inertia = undefined;
    this.oneTick(now, out);
    return out;
  }

  wantsTick(): boolean {
    return this.touches.size > 0 || this.inertia !== undefined || this.oneWantsTick();
  }

  protected abstract oneDown(s: Sample, out: Action[]): void;
  protected abstract oneMove(s: Sample, out: Action[]): void;
  protected abstract oneUp(s: Sample, start: Sample, cancelled: boolean, out: Action[]): void;
  // A second finger arrived: end what one finger was doing.
  protected abstract leaveOne(t: number, out: Action[]): void;
  protected abstract twoFingerTap(out: Action[]): void;
  protected abstract oneTick(now: number, out: Action[]): void;
  protected abstract oneWantsTick(): boolean;
}

// Trackpad mode: one finger moves the pointer relatively; clicks go where the pointer is.
export class TrackpadRecogniser extends TouchRecogniser {
  // idle → press → (move | drag | tap pending) …
  private state: 'idle' | 'press' | 'move' | 'drag' | 'second' = 'idle';
  private pendingTap: Sample | undefined;  // lift of a tap held back for the double-tap window
  private last: Sample | undefined;
  private track = new Track();
  private carry = { x: 0, y: 0 };
  private pending = { x: 0, y: 0 };
  // The local zoom: the pointer moves as far on the zoomed picture as the finger does unzoomed.
  zoom = 1;

  constructor(thresholds: Thresholds = TRACKPAD, tuning: Tuning = DEFAULT_TUNING) { super(thresholds, tuning); }

  protected oneDown(s: Sample, out: Action[]): void {
    this.last = s;
    this.track.clear();
    this.track.add(s.x, s.y, s.t, SPEED_WINDOW);
    if (this.pendingTap && s.t - this.pendingTap.t <= this.thresholds.doubleTapMs &&
        distance(s, this.pendingTap) <= this.thresholds.doubleTapSlop) {
      this.state = 'second';
      return;
    }
    this.releaseTap(out);
    this.state = 'press';
  }

  protected oneMove(s: Sample, out: Action[]): void {
    const start = this.starts.get(s.id)!;
    if ((this.state === 'press' || this.state === 'second') && distance(s, start) > this.thresholds.tapSlop) {
      if (this.state === 'second') {
        // Tap, then touch and drag: the held-back tap becomes the press of a drag.
        this.pendingTap = undefined;
        this.flushMove(out);
        out.push({ kind: 'send', command: control.down('left') });
        this.state = 'drag';
      } else this.state = 'move';
    }
    this.track.add(s.x, s.y, s.t, SPEED_WINDOW);
    if (this.state === 'move' || this.state === 'drag') this.accumulate(s);
    this.last = s;
  }

  private accumulate(s: Sample): void {
    const dx = s.x - this.last!.x, dy = s.y - this.last!.y;
    const v = this.track.velocity(s.t, SPEED_WINDOW);
    const speed = Math.hypot(v.x, v.y);
    const gain = (this.tuning.pointerSpeed / this.zoom) *
      Math.max(0.25, Math.min(4, Math.pow(speed / 600, this.tuning.exponent)));
    this.carry.x += dx * gain;
    this.carry.y += dy * gain;
    const ix = Math.trunc(this.carry.x), iy = Math.trunc(this.carry.y);
    this.carry.x -= ix;
    this.carry.y -= iy;
    this.pending.x += ix;
    this.pending.y += iy;
  }

  private flushMove(out: Action[]): void {
    while (this.pending.x !== 0 || this.pending.y !== 0) {
      const dx = Math.max(-500, Math.min(500, this.pending.x)), dy = Math.max(-500, Math.min(500, this.pending.y));
      this.pending.x -= dx;
      this.pending.y -= dy;
      out.push({ kind: 'send', command: control.rmove(dx, dy) });
    }
  }

  private releaseTap(out: Action[]): void {
    if (!this.pendingTap) return;
    this.pendingTap = undefined;
    out.push({ kind: 'send', command: control.click('left', 1) });
  }

  protected oneUp(s: Sample, start: Sample, cancelled: boolean, out: Action[]): void {
    this.flushMove(out);
    const quick = s.t - start.t <= this.thresholds.tapMs;
    if (this.state === 'drag') out.push({ kind: 'send', command: control.up('left') });
    else if (!cancelled && this.state === 'second') {
      if (quick) {
        this.pendingTap = undefined;
        out.push({ kind: 'send', command: control.click('left', 2) });
      } else this.releaseTap(out);
    } else if (!cancelled && this.state === 'press' && quick) this.pendingTap = s;
    else if (cancelled) this.pendingTap = undefined;
    this.state = 'idle';
    this.carry = { x: 0, y: 0 };
  }

  protected leaveOne(_t: number, out: Action[]): void {
    this.flushMove(out);
    if (this.state === 'drag') out.push({ kind: 'send', command: control.up('left') });
    this.releaseTap(out);
    this.state = 'idle';
  }

  protected twoFingerTap(out: Action[]): void {
    out.push({ kind: 'send', command: control.click('right', 1) });
  }

  protected oneTick(now: number, out: Action[]): void {
    this.flushMove(out);
    if (this.pendingTap && this.state === 'idle' && now - this.pendingTap.t > this.thresholds.doubleTapMs)
      this.releaseTap(out);
    if ((this.state === 'press' || this.state === 'second') && this.touches.size === 1) {
      const start = [...this.starts.values()][0]!;
      if (now - start.t >= this.thresholds.longPressMs) {
        // Long press: the button goes down and stays down while the finger drags.
        this.pendingTap = undefined;
        out.push({ kind: 'haptic' }, { kind: 'send', command: control.down('left') });
        this.state = 'drag';
      }
    }
  }

  protected oneWantsTick(): boolean {
    return this.pendingTap !== undefined || this.pending.x !== 0 || this.pending.y !== 0;
  }
}

// Maps a page point to a fraction of the computer's screen; nothing outside the picture.
export interface Locator {
  at(point: Point): Point | undefined;
  clamped(point: Point): Point | undefined;
}

// Direct mode: the finger is the pointer, at the point of the picture it touches.
export class DirectRecogniser extends TouchRecogniser {
  private state: 'idle' | 'press' | 'drag' | 'done' = 'idle';
  private pressAt: Point | undefined;  // screen point of the press
  private pendingTap: { at: Point; page: Sample } | undefined;
  private pendingMove: Point | undefined;

  constructor(private readonly locator: Locator, thresholds: Thresholds = DIRECT, tuning: Tuning = DEFAULT_TUNING) {
    super(thresholds, tuning);
  }

  protected oneDown(s: Sample, out: Action[]): void {
    this.pressAt = this.locator.at(s);
    if (this.pendingTap && (s.t - this.pendingTap.page.t > this.thresholds.doubleTapMs ||
        distance(s, this.pendingTap.page) > this.thresholds.doubleTapSlop))
      this.releaseTap(out);
    // A touch outside the picture does nothing (letterbox bars).
    this.state = this.pressAt ? 'press' : 'done';
  }

  protected oneMove(s: Sample, out: Action[]): void {
    const start = this.starts.get(s.id)!;
    if (this.state === 'press' && distance(s, start) > this.thresholds.tapSlop) {
      this.releaseTap(out);
      out.push({ kind: 'send', command: control.down('left', this.pressAt) });
      this.state = 'drag';
    }
    if (this.state === 'drag') this.pendingMove = this.locator.clamped(s) ?? this.pendingMove;
  }

  private flushMove(out: Action[]): void {
    if (this.pendingMove) out.push({ kind: 'send', command: control.move(this.pendingMove) });
    this.pendingMove = undefined;
  }

  private releaseTap(out: Action[]): void {
    if (!this.pendingTap) return;
    out.push({ kind: 'send', command: control.click('left', 1, this.pendingTap.at) });
    this.pendingTap = undefined;
  }

  protected oneUp(s: Sample, start: Sample, cancelled: boolean, out: Action[]): void {
    if (this.state === 'drag') {
      this.flushMove(out);
      out.push({ kind: 'send', command: control.up('left', cancelled ? undefined : this.locator.clamped(s)) });
    } else if (this.state === 'press' && !cancelled) {
      if (this.pendingTap) {
        out.push({ kind: 'send', command: control.click('left', 2, this.pendingTap.at) });
        this.pendingTap = undefined;
      } else if (s.t - start.t <= this.thresholds.tapMs) this.pendingTap = { at: this.pressAt!, page: s };
      else out.push({ kind: 'send', command: control.click('left', 1, this.pressAt) });
    }
    this.state = 'idle';
  }

  protected leaveOne(_t: number, out: Action[]): void {
    this.flushMove(out);
    if (this.state === 'drag') out.push({ kind: 'send', command: control.up('left') });
    this.releaseTap(out);
    this.state = 'idle';
  }

  protected twoFingerTap(out: Action[]): void {
    out.push({ kind: 'send', command: control.click('right', 1, this.pressAt) });
  }

  protected oneTick(now: number, out: Action[]): void {
    this.flushMove(out);
    if (this.pendingTap && this.state === 'idle' && now - this.pendingTap.page.t > this.thresholds.doubleTapMs)
      this.releaseTap(out);
    if (this.state === 'press' && this.touches.size === 1) {
      const start = [...this.starts.values()][0]!;
      if (now - start.t >= this.thresholds.longPressMs) {
        this.releaseTap(out);
        out.push({ kind: 'haptic' }, { kind: 'send', command: control.click('right', 1, this.pressAt) });
        this.state = 'done';
      }
    }
  }

  protected oneWantsTick(): boolean {
    return this.pendingTap !== undefined || this.pendingMove !== undefined;
  }
}

export interface Wheel { x: number; y: number; dx: number; dy: number; ctrl: boolean }

// A mouse: the pointer follows, buttons press and release where they are, the wheel scrolls,
// Ctrl+wheel zooms the video about the pointer.
export class MouseRecogniser {
  private held = new Set<Button>();
  private pendingMove: Point | undefined;
  private pendingScroll = { x: 0, y: 0 };
  private panFrom: Point | undefined;  // the middle button drags the zoomed picture

  constructor(private readonly locator: Locator) {}

  move(p: Point): Action[] {
    if (this.panFrom) {
      const pan: Action = { kind: 'view', factor: 1, x: p.x, y: p.y, dx: p.x - this.panFrom.x, dy: p.y - this.panFrom.y };
      this.panFrom = p;
      return [pan];
    }
    // Outside the picture the pointer only follows while a button is held.
    this.pendingMove = (this.held.size > 0 ? this.locator.clamped(p) : this.locator.at(p)) ?? this.pendingMove;
    return [];
  }

  // button: the DOM button number (0 left, 2 right, 1 middle: a local pan; others are ignored).
  down(p: Point, button: number): Action[] {
    if (button === 1) {
      this.panFrom = p;
      return [];
    }
    const b = buttonOf(button);
    const at = this.locator.at(p);
    if (!b || !at || this.held.has(b)) return [];
    const out = this.flush();
    this.held.add(b);
    out.push({ kind: 'send', command: control.down(b, at) });
    return out;
  }

  up(p: Point, button: number): Action[] {
    if (button === 1) this.panFrom = undefined;
    const b = buttonOf(button);
    if (!b || !this.held.has(b)) return [];
    const out = this.flush();
    this.held.delete(b);
    out.push({ kind: 'send', command: control.up(b, this.locator.clamped(p)) });
    return out;
  }

  // The browser took the pointer away: let go of every held button where it is.
  cancel(): Action[] {
    this.panFrom = undefined;
    const out = this.flush();
    for (const b of this.held) out.push({ kind: 'send', command: control.up(b) });
    this.held.clear();
    return out;
  }

  // Wheel deltas in pixels (the DOM layer converts lines and pages).
  wheel(w: Wheel): Action[] {
    if (w.ctrl) return [{ kind: 'view', factor: Math.exp(-w.dy / 300), x: w.x, y: w.y, dx: 0, dy: 0 }];
    if (!this.locator.at(w)) return [];
    // A wheel turned down shows what is below: the content moves up, the opposite of the delta.
    this.pendingScroll.x -= w.dx;
    this.pendingScroll.y -= w.dy;
    return [];
  }

  tick(_now: number): Action[] { return this.flush(); }

  wantsTick(): boolean {
    return this.pendingMove !== undefined || this.pendingScroll.x !== 0 || this.pendingScroll.y !== 0;
  }

  private flush(): Action[] {
    const out: Action[] = [];
    if (this.pendingMove) out.push({ kind: 'send', command: control.move(this.pendingMove) });
    this.pendingMove = undefined;
    const dx = Math.trunc(this.pendingScroll.x), dy = Math.trunc(this.pendingScroll.y);
    if (dx !== 0 || dy !== 0) out.push({ kind: 'send', command: control.scroll(dx, dy) });
    this.pendingScroll.x -= dx;
    this.pendingScroll.y -= dy;
    if (Math.abs(this.pendingScroll.x) < 1 && Math.abs(this.pendingScroll.y) < 1 && dx === 0 && dy === 0)
      this.pendingScroll = { x: 0, y: 0 };
    return out;
  }
}

function buttonOf(button: number): Button | undefined {
  return button === 0 ? 'left' : button === 2 ? 'right' : undefined;
}
