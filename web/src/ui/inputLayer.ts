// The input layer of the session screen: pointer, touch, wheel and keyboard events on the
// stage become commands on `control`; it draws the local pointer in trackpad mode and owns
// the local zoom of the video. The decisions live in src/core; this file only wires the DOM.
import './input.css';
import { control, readReply, type Command, type Modifier, type Point } from '../core/control';
import { fitRect, fromScreen, toScreen, toScreenClamped, type Layout } from '../core/coords';
import {
  DirectRecogniser, MouseRecogniser, TrackpadRecogniser, type Action, type Locator, type Recogniser,
} from '../core/gestures';
import { diffField, keyFromEvent, needsReseed, SENTINEL, withModifiers } from '../core/keyboardDiff';
import { FIT, clampView, isFit, panBy, reveal, zoomAbout, type Rect, type View } from '../core/viewTransform';
import type { ControlMessage, InputLayer, InputSurface } from './surface';
import { buildKeysBar, type KeysBar } from './inputKeys';

type TouchMode = 'trackpad' | 'direct';
const MODE_KEY = 'kovra.touchMode';
const NO_INPUT = 'The computer does not allow input. Allow remote control on the computer, then connect again.';
// Cursor reports older than our own last relative move would pull the drawn pointer back.
const PREDICTION_MS = 250;

function storedMode(): TouchMode {
  try {
    return localStorage.getItem(MODE_KEY) === 'direct' ? 'direct' : 'trackpad';
  } catch {
    return 'trackpad';
  }
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, props: Partial<HTMLElementTagNameMap[K]> = {},
  attributes: Record<string, string> = {}): HTMLElementTagNameMap[K] {
  const node = Object.assign(document.createElement(tag), props);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

export function attachInput(surface: InputSurface): InputLayer {
  const { stage, video, toolbar, control: link } = surface;
  const cleanups: (() => void)[] = [];
  function on<T extends EventTarget>(target: T, type: string, handler: (event: any) => void,
    options?: AddEventListenerOptions): void {
    target.addEventListener(type, handler, options);
    cleanups.push(() => target.removeEventListener(type, handler, options));
  }

  let view: View = FIT;
  let touchMode = storedMode();
  // A desktop browser starts as a mouse; the first touch switches to the touch modes.
  let usingMouse = matchMedia('(hover: hover) and (pointer: fine)').matches;
  let localCursorSent: boolean | undefined;
  let screenSize: { width: number; height: number } | undefined;
  let cursor: Point | undefined;
  let lastRmove = -Infinity;
  const latched = new Set<Modifier>();

  // DOM: the pointer, the hidden text field and the no-input message live on the stage.
  stage.classList.add('kv-stage');
  if (!stage.hasAttribute('tabindex')) stage.tabIndex = 0;
  const cursorEl = element('div', { id: 'local-cursor', hidden: true }, { 'aria-hidden': 'true' });
  cursorEl.innerHTML = '<svg viewBox="0 0 20 28" width="20" height="28"><path d="M1 1v22l6-6 4 9 4-2-4-9h8z" fill="#fff" stroke="#000" stroke-width="1.5" stroke-linejoin="round"/></svg>';
  const field = element('textarea', { id: 'keyboard-input', value: SENTINEL, spellcheck: false }, {
    autocapitalize: 'off', autocomplete: 'off', autocorrect: 'off', 'aria-label': 'Typing goes to the computer',
    enterkeyhint: 'enter', rows: '1',
  });
  const notice = element('div', { id: 'input-status', hidden: true }, { role: 'status' });
  stage.append(cursorEl, field, notice);

  const controls = element('div', { className: 'kv-controls' });
  const modeButton = element('button', { id: 'mode', type: 'button' });
  const keyboardButton = element('button', { id: 'keyboard', type: 'button', textContent: 'Keyboard' }, { 'aria-pressed': 'false' });
  const fitButton = element('button', { id: 'zoom-fit', type: 'button', textContent: 'Fit', title: 'Show the whole screen' });
  controls.append(modeButton, keyboardButton, fitButton);
  const keysBar: KeysBar = buildKeysBar({
    key: (name) => send(control.key(name, takeLatched())),
    toggle: (modifier) => {
      if (latched.has(modifier)) latched.delete(modifier);
      else latched.add(modifier);
      keysBar.showLatched(latched);
    },
  });
  toolbar.append(controls, keysBar.element);
  cleanups.push(() => {
    cursorEl.remove(); field.remove(); notice.remove(); controls.remove(); keysBar.element.remove();
    stage.classList.remove('kv-stage');
    video.style.transform = '';
  });

  function takeLatched(): Modifier[] {
    const held = [...latched];
    if (held.length) {
      latched.clear();
      keysBar.showLatched(latched);
    }
    return held;
  }

  function send(command: Command): void {
    link.send(command as unknown as ControlMessage);
    if (command.t === 'rmove') predictCursor(command.dx, command.dy);
  }

  // Layout and coordinates.
  function layout(): Layout {
    const box = stage.getBoundingClientRect();
    return {
      stage: { x: box.left + stage.clientLeft, y: box.top + stage.clientTop, width: stage.clientWidth, height: stage.clientHeight },
      video: { width: video.videoWidth, height: video.videoHeight },
      view,
    };
  }
  function picture(l: Layout): Rect {
    return fitRect(l.stage, l.video) ?? { x: 0, y: 0, width: l.stage.width, height: l.stage.height };
  }
  const locator: Locator = {
    at: (p) => toScreen(p, layout()),
    clamped: (p) => toScreenClamped(p, layout()),
  };

  // Gestures: each pointer is fed to the recogniser of its kind.
  const trackpad = new TrackpadRecogniser();
  const direct = new DirectRecogniser(locator);
  const mouse = new MouseRecogniser(locator);

  function setView(next: View): void {
    view = next;
    trackpad.zoom = view.scale;
    video.style.transform = isFit(view) ? '' : `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
    fitButton.disabled = isFit(view);
    drawCursor();
  }
  function refit(): void {
    const l = layout();
    setView(clampView(view, l.stage, picture(l)));
  }

  // The local pointer, drawn in trackpad mode from the computer's reports and our own moves.
  const showsLocalCursor = () => !usingMouse && touchMode === 'trackpad';
  function drawCursor(): void {
    const point = showsLocalCursor() && cursor ? fromScreen(cursor, layout()) : undefined;
    cursorEl.hidden = !point;
    if (!point) return;
    const origin = layout().stage;
    cursorEl.style.transform = `translate(${point.x - origin.x}px, ${point.y - origin.y}px)`;
  }
  function predictCursor(dx: number, dy: number): void {
    lastRmove = performance.now();
    if (!cursor || !screenSize) return;
    const axis = (f: number, d: number, size: number) => (size > 1 ? Math.min(1, Math.max(0, (f * (size - 1) + d) / (size - 1))) : f);
    cursor = { x: axis(cursor.x, dx, screenSize.width), y: axis(cursor.y, dy, screenSize.height) };
    // Keep the pointer in sight while zoomed in.
    const l = layout(), point = fromScreen(cursor, l);
    if (point && !isFit(view)) {
      // Only the part of the stage above the on-screen keyboard counts as in sight.
      const seen = { width: l.stage.width, height: Math.max(64, Math.min(l.stage.height, visibleBottom() - l.stage.y)) };
      const moved = reveal(view, point.x - l.stage.x, point.y - l.stage.y, 32, seen, picture(l));
      const next = clampView(moved, l.stage, picture(l));
      if (next.x !== view.x || next.y !== view.y) return setView(next);
    }
    drawCursor();
  }

  // The on-screen keyboard covers the page from below without resizing it on iOS (and on
  // Android when the page asks for it): the shell reads --keyboard-inset to lift its bars.
  function visibleBottom(): number {
    const vv = window.visualViewport;
    return vv ? vv.offsetTop + vv.height : window.innerHeight;
  }
  function keyboardInset(): void {
    const inset = Math.max(0, Math.round(window.innerHeight - visibleBottom()));
    document.documentElement.style.setProperty('--keyboard-inset', `${inset}px`);
  }
  if (window.visualViewport) {
    on(window.visualViewport, 'resize', keyboardInset);
    on(window.visualViewport, 'scroll', keyboardInset);
  }
  cleanups.push(() => document.documentElement.style.removeProperty('--keyboard-inset'));

  function syncMode(): void {
    modeButton.dataset.mode = touchMode;
    modeButton.textContent = touchMode === 'trackpad' ? 'Trackpad' : 'Direct';
    modeButton.title = touchMode === 'trackpad'
      ? 'Trackpad: drag to move the pointer, tap to click. Tap to switch to touching where you click.'
      : 'Direct: tap where you want to click. Tap to switch to trackpad.';
    const wanted = showsLocalCursor();
    if (wanted !== localCursorSent) {
      localCursorSent = wanted;
      send(control.localCursor(wanted));
    }
    drawCursor();
  }

  // Gestures.
  const touches = new Map<number, Recogniser>();
  let frame = 0;

  function run(actions: Action[]): void {
    for (const action of actions) {
      if (action.kind === 'send') send(action.command);
      else if (action.kind === 'haptic') navigator.vibrate?.(15);
      else {
        const l = layout(), pic = picture(l);
        const zoomed = zoomAbout(view, action.factor, action.x - l.stage.x, action.y - l.stage.y, l.stage, pic);
        setView(panBy(zoomed, action.dx, action.dy, l.stage, pic));
      }
    }
    schedule();
  }
  function schedule(): void {
    if (frame || !(trackpad.wantsTick() || direct.wantsTick() || mouse.wantsTick())) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const now = performance.now();
      run([...trackpad.tick(now), ...direct.tick(now), ...mouse.tick(now)]);
    });
  }
  cleanups.push(() => cancelAnimationFrame(frame));

  stage.style.touchAction = 'none';
  on(stage, 'pointerdown', (e: PointerEvent) => {
    if (e.target instanceof Element && e.target.closest('#input-status')) return;
    if (e.pointerType === 'mouse') {
      if (!usingMouse) { usingMouse = true; syncMode(); }
      e.preventDefault();  // no text selection; focus by hand so keys reach the computer
      stage.focus({ preventScroll: true });
      stage.setPointerCapture(e.pointerId);
      run(mouse.down({ x: e.clientX, y: e.clientY }, e.button));
      return;
    }
    if (usingMouse) { usingMouse = false; syncMode(); }
    // No focus change: a tap on the screen while typing must not close the phone's keyboard.
    e.preventDefault();
    const recogniser = touchMode === 'trackpad' ? trackpad : direct;
    touches.set(e.pointerId, recogniser);
    stage.setPointerCapture(e.pointerId);
    run(recogniser.down({ id: e.pointerId, x: e.clientX, y: e.clientY, t: e.timeStamp }));
  });
  on(stage, 'pointermove', (e: PointerEvent) => {
    if (e.pointerType === 'mouse') return run(mouse.move({ x: e.clientX, y: e.clientY }));
    const recogniser = touches.get(e.pointerId);
    if (!recogniser) return;
    const events = e.getCoalescedEvents?.() ?? [];
    for (const c of events.length ? events : [e]) run(recogniser.move({ id: e.pointerId, x: c.clientX, y: c.clientY, t: c.timeStamp || e.timeStamp }));
  });
  const lift = (cancelled: boolean) => (e: PointerEvent) => {
    if (e.pointerType === 'mouse') {
      return run(cancelled ? mouse.cancel() : mouse.up({ x: e.clientX, y: e.clientY }, e.button));
    }
    const recogniser = touches.get(e.pointerId);
    if (!recogniser) return;
    touches.delete(e.pointerId);
    const sample = { id: e.pointerId, x: e.clientX, y: e.clientY, t: e.timeStamp };
    run(cancelled ? recogniser.cancel(sample) : recogniser.up(sample));
  };
  on(stage, 'pointerup', lift(false));
  on(stage, 'pointercancel', lift(true));
  on(stage, 'lostpointercapture', (e: PointerEvent) => { if (touches.has(e.pointerId)) lift(true)(e); });
  on(stage, 'contextmenu', (e: Event) => e.preventDefault());
  on(stage, 'wheel', (e: WheelEvent) => {
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? stage.clientHeight : 1;
    run(mouse.wheel({ x: e.clientX, y: e.clientY, dx: e.deltaX * unit, dy: e.deltaY * unit, ctrl: e.ctrlKey }));
  }, { passive: false });
  // Safari's own pinch gestures would zoom the page.
  on(stage, 'gesturestart', (e: Event) => e.preventDefault());

  // Keys pressed while the stage has focus (desktop browsers).
  on(stage, 'keydown', (e: KeyboardEvent) => {
    if (e.target === field) return;
    const outcome = keyFromEvent(e, [...latched]);
    if (outcome.kind === 'ignore') return;
    e.preventDefault();
    if (outcome.kind === 'key') {
      takeLatched();
      send(outcome.command);
    } else withModifiers([{ t: 'text', s: outcome.text }], takeLatched()).forEach(send);
  });

  // The phone's keyboard, through the hidden field.
  let committed = SENTINEL;
  let composing = false;
  function reseed(): void {
    field.value = committed = SENTINEL;
    field.setSelectionRange(SENTINEL.length, SENTINEL.length);
  }
  function takeInput(): void {
    const value = field.value;
    if (value === committed) return;
    const commands = diffField(committed, value);
    committed = value;
    withModifiers(commands, commands.length ? takeLatched() : []).forEach(send);
  }
  on(field, 'keydown', (e: KeyboardEvent) => {
    if (composing) return;
    const outcome = keyFromEvent(e, [...latched]);
    if (outcome.kind !== 'key') return;
    e.preventDefault();
    takeLatched();
    send(outcome.command);
  });
  on(field, 'compositionstart', () => { composing = true; });
  on(field, 'compositionend', () => {
    composing = false;
    takeInput();
    // Re-seeding inside the event can make the input method send the old word again.
    setTimeout(() => { if (!composing && needsReseed(field.value)) reseed(); }, 0);
  });
  on(field, 'input', (e: InputEvent) => {
    if (composing || e.isComposing) return;
    takeInput();
    if (needsReseed(field.value)) reseed();
  });
  on(field, 'focus', () => {
    keyboardButton.setAttribute('aria-pressed', 'true');
    field.setSelectionRange(field.value.length, field.value.length);
  });
  on(field, 'blur', () => keyboardButton.setAttribute('aria-pressed', 'false'));

  // The bar's buttons must not take the focus from the field, or the phone's keyboard closes:
  // a mouse press is kept from focusing, and a tap gives the focus back after the key.
  let fieldHadFocus = false;
  on(toolbar, 'pointerdown', () => {
    fieldHadFocus = document.activeElement === field;
  });
  on(toolbar, 'mousedown', (e: MouseEvent) => {
    if (e.target instanceof Element && e.target.closest('button')) e.preventDefault();
  });
  on(toolbar, 'click', (e: MouseEvent) => {
    const button = e.target instanceof Element ? e.target.closest('button') : null;
    if (button && button !== keyboardButton && fieldHadFocus && document.activeElement !== field)
      field.focus({ preventScroll: true });
  });
  on(keyboardButton, 'click', () => {
    if (fieldHadFocus || document.activeElement === field) {
      fieldHadFocus = false;
      field.blur();
    } else {
      reseed();
      field.focus({ preventScroll: true });
    }
  });
  on(modeButton, 'click', () => {
    touchMode = touchMode === 'trackpad' ? 'direct' : 'trackpad';
    try { localStorage.setItem(MODE_KEY, touchMode); } catch { /* private mode: not remembered */ }
    // A tap on the button is a touch: the touch modes apply from now on.
    usingMouse = false;
    syncMode();
  });
  on(fitButton, 'click', () => setView(FIT));

  // Replies from the computer.
  cleanups.push(link.onMessage((message) => {
    const reply = readReply(message);
    if (!reply) return;
    if (reply.t === 'status') {
      if (reply.screen) screenSize = reply.screen;
      notice.hidden = reply.input;
      notice.textContent = reply.input ? '' : NO_INPUT;
    } else if (performance.now() - lastRmove > PREDICTION_MS) {
      cursor = { x: reply.x, y: reply.y };
      drawCursor();
    }
  }));

  // The picture moves when the stage or the video changes size.
  const resize = new ResizeObserver(refit);
  resize.observe(stage);
  cleanups.push(() => resize.disconnect());
  on(video, 'resize', refit);
  on(video, 'loadedmetadata', refit);

  syncMode();
  setView(FIT);

  return {
    detach() {
      // Let go of anything held before the listeners go.
      for (const [id, recogniser] of touches) run(recogniser.cancel({ id, x: 0, y: 0, t: performance.now() }));
      touches.clear();
      run(mouse.cancel());
      if (document.activeElement === field) field.blur();
      for (const cleanup of cleanups.splice(0).reverse()) cleanup();
    },
  };
}
