// Drives headless Chromium through the web viewer that kovra-rendezvous serves, for the browser
// tests. Speaks JSON lines: the test writes {"id":N,"op":…,…}; this answers each with
// {"id":N,"ok":true,…} or {"id":N,"ok":false,"error":…}, one request at a time, in order.
// It writes {"type":"ready"} once the browser runs, {"type":"error"} when it cannot start.
// The page's console goes to stderr.
//
// Points of the computer's picture are given as fractions of its width and height. They are
// turned into page points from the DOM: the video's bounding box includes the CSS transforms of
// zoom and pan, and object-fit: contain letterboxes the picture inside that box.
import { existsSync } from 'node:fs';
import { dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromiumArguments } from './chromiumArguments.mjs';

const chromiumPath = process.env.KOVRA_CHROMIUM || '/usr/bin/chromium';
const here = dirname(fileURLToPath(import.meta.url));

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  send({ type: 'error', message: `playwright-core is not installed in ${here} (scripts/install-deps runs npm ci there): ${error.message}` });
  process.exit(1);
}
if (!existsSync(chromiumPath)) {
  send({ type: 'error', message: `${chromiumPath} is missing (Debian package chromium; scripts/install-deps installs it)` });
  process.exit(1);
}

let browser;
try {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArguments,
  });
} catch (error) {
  send({ type: 'error', message: `cannot start ${chromiumPath}: ${error.message}` });
  process.exit(1);
}

// The phone the app is made for, and a desktop browser with a mouse.
const viewports = {
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
  desktop: { viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1, isMobile: false, hasTouch: false },
};

let context = null;
let page = null;
let cdp = null;
const tampered = [];

// Each open is a fresh profile, so nothing stored by an earlier page is seen, unless keepProfile
// asks for a new page of the same profile.
async function open({ url, device = 'phone', keepProfile = false, tamperOfferSignature = false }) {
  if (context && keepProfile) {
    await page.close().catch(() => {});
  } else {
    if (context) await context.close().catch(() => {});
    context = await browser.newContext({ ...viewports[device] });
  }
  tampered.length = 0;
  page = await context.newPage();
  page.on('console', (message) => process.stderr.write(`page console: ${message.text()}\n`));
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.message}\n`));
  if (tamperOfferSignature) {
    // Every offer reaches the page with one character of its signature changed.
    await page.routeWebSocket(/\/v2\/viewer/, (ws) => {
      const server = ws.connectToServer();
      server.onMessage((message) => {
        let parsed = null;
        try { parsed = JSON.parse(String(message)); } catch { /* ping, pong */ }
        if (parsed && parsed.type === 'offer' && typeof parsed.sig === 'string' && parsed.sig.length > 10) {
          const sig = parsed.sig;
          parsed.sig = sig.slice(0, 10) + (sig[10] === 'A' ? 'B' : 'A') + sig.slice(11);
          tampered.push(parsed.session);
          ws.send(JSON.stringify(parsed));
        } else {
          ws.send(message);
        }
      });
    });
  }
  cdp = await context.newCDPSession(page);
  await page.goto(url, { waitUntil: 'load' });
  return {};
}

function requirePage() {
  if (!page) throw new Error('no page open');
  return page;
}

// The state of an element: its data-state, its text, whether it is shown.
async function element({ selector }) {
  return await requirePage().evaluate((selector) => {
    const node = document.querySelector(selector);
    if (!node) return { exists: false };
    const box = node.getBoundingClientRect();
    const style = getComputedStyle(node);
    return {
      exists: true,
      state: node.getAttribute('data-state'),
      text: (node.innerText ?? node.textContent ?? '').trim(),
      visible: box.width > 0 && box.height > 0 && style.visibility !== 'hidden' && style.display !== 'none',
      focused: document.activeElement === node,
      pressed: node.getAttribute('aria-pressed'),
      mode: node.getAttribute('data-mode'),
      box: { left: box.left, top: box.top, width: box.width, height: box.height },
    };
  }, selector);
}

// Waits until the element exists and, when states are given, its data-state is one of them.
async function waitFor({ selector, states = null, timeout = 30000 }) {
  const p = requirePage();
  try {
    await p.waitForFunction(([selector, states]) => {
      const node = document.querySelector(selector);
      return node && (!states || states.includes(node.getAttribute('data-state')));
    }, [selector, states], { timeout, polling: 100 });
  } catch (error) {
    const seen = await element({ selector });
    throw new Error(`${selector} ${states ? `not in state ${states.join('/')}` : 'not there'} after ${timeout} ms; ` +
      `it is ${JSON.stringify(seen)}`);
  }
  return await element({ selector });
}

async function computers() {
  return {
    items: await requirePage().evaluate(() =>
      [...document.querySelectorAll('#computers li[data-mac]')].map((item) => ({
        mac: item.getAttribute('data-mac'),
        text: item.innerText.trim(),
      }))),
  };
}

// The picture's box on the page, and the video's playing state.
async function video() {
  return await requirePage().evaluate(() => {
    const node = document.getElementById('screen');
    if (!node) return { exists: false };
    const quality = node.getVideoPlaybackQuality ? node.getVideoPlaybackQuality() : null;
    const result = {
      exists: true,
      videoWidth: node.videoWidth,
      videoHeight: node.videoHeight,
      currentTime: node.currentTime,
      paused: node.paused,
      readyState: node.readyState,
      hasStream: !!node.srcObject,
      framesDecoded: quality ? quality.totalVideoFrames : 0,
      picture: null,
    };
    const box = node.getBoundingClientRect();
    if (node.videoWidth > 0 && node.videoHeight > 0 && box.width > 0) {
      // object-fit: contain, centred: the same scale in both directions, bars on two sides.
      const scale = Math.min(box.width / node.videoWidth, box.height / node.videoHeight);
      const width = node.videoWidth * scale, height = node.videoHeight * scale;
      result.picture = { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
    }
    result.box = { left: box.left, top: box.top, width: box.width, height: box.height };
    return result;
  });
}

// Waits until the video shows frames: a size, and frames decoded after the call began.
async function waitVideo({ timeout = 30000, frames = 10 }) {
  const start = await video();
  const p = requirePage();
  try {
    await p.waitForFunction(([before, frames]) => {
      const node = document.getElementById('screen');
      if (!node || !node.videoWidth || !node.getVideoPlaybackQuality) return false;
      return node.getVideoPlaybackQuality().totalVideoFrames >= before + frames;
    }, [start.framesDecoded ?? 0, frames], { timeout, polling: 100 });
  } catch {
    throw new Error(`the video played no ${frames} new frames in ${timeout} ms; it is ${JSON.stringify(await video())}`);
  }
  return await video();
}

async function pagePoint(fx, fy) {
  const v = await video();
  if (!v.picture) throw new Error(`no picture to point at: ${JSON.stringify(v)}`);
  const x = v.picture.left + fx * v.picture.width, y = v.picture.top + fy * v.picture.height;
  const viewport = requirePage().viewportSize();
  if (x < 0 || y < 0 || x >= viewport.width || y >= viewport.height)
    throw new Error(`picture point ${fx},${fy} is off the page at ${x},${y}`);
  return { x, y, picture: v.picture };
}

function pictureFraction(picture, x, y) {
  return { fx: (x - picture.left) / picture.width, fy: (y - picture.top) / picture.height };
}

// The element at a page point, so a test can see that a point is on the picture, not a bar.
async function topElementAt(x, y) {
  return await requirePage().evaluate(([x, y]) => {
    const node = document.elementFromPoint(x, y);
    return node ? (node.id ? `#${node.id}` : node.tagName.toLowerCase()) : null;
  }, [x, y]);
}

// A screenshot of a few page pixels around a picture point: the pixel at its centre is there.
async function pixel({ fx, fy }) {
  const { x, y } = await pagePoint(fx, fy);
  const half = 2;
  const shot = await requirePage().screenshot({
    clip: { x: x - half, y: y - half, width: 2 * half, height: 2 * half },
    animations: 'disabled',
    caret: 'hide',
  });
  return { x, y, png: shot.toString('base64') };
}

async function mouseClick({ fx, fy, button = 'left' }) {
  const { x, y } = await pagePoint(fx, fy);
  const top = await topElementAt(x, y);
  await requirePage().mouse.click(x, y, { button });
  return { x, y, top };
}

// Control and the wheel over a picture point, as a desktop browser zooms: returns the picture's
// box before and after and the picture fraction under the point afterwards.
async function zoom({ fx, fy, deltaY = -240, steps = 2 }) {
  const p = requirePage();
  const { x, y, picture: before } = await pagePoint(fx, fy);
  await p.mouse.move(x, y);
  await p.keyboard.down('Control');
  for (let i = 0; i < steps; ++i) {
    await p.mouse.wheel(0, deltaY);
    await nextFrame();
  }
  await p.keyboard.up('Control');
  await nextFrame();
  await nextFrame();
  const after = (await video()).picture;
  return { x, y, before, after, under: pictureFraction(after, x, y) };
}

// A middle-button drag by (dx, dy) page pixels from the picture point (fx, fy): pans the zoomed picture.
async function pan({ fx, fy, dx, dy, steps = 5 }) {
  const p = requirePage();
  const { x, y, picture: before } = await pagePoint(fx, fy);
  await p.mouse.move(x, y);
  await p.mouse.down({ button: 'middle' });
  await p.mouse.move(x + dx, y + dy, { steps });
  await p.mouse.up({ button: 'middle' });
  await nextFrame();
  await nextFrame();
  return { before, after: (await video()).picture };
}

// One animation frame of the page: gestures are paced by frames as a finger's events are.
async function nextFrame() {
  await requirePage().evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

function touchPoints(points) {
  return points.map(([x, y], id) => ({ x, y, id, radiusX: 4, radiusY: 4, force: 1 }));
}

async function dispatchTouch(type, points) {
  await cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : touchPoints(points) });
}

// Fingers (page points) put down together, moved in a straight line each, by (dx, dy) or to
// the points of `to`, over some frames, and lifted.
async function touchDrag({ fingers, dx = 0, dy = 0, to = null, steps = 12 }) {
  const ends = to ?? fingers.map(([x, y]) => [x + dx, y + dy]);
  await dispatchTouch('touchStart', fingers);
  await nextFrame();
  for (let i = 1; i <= steps; ++i) {
    await dispatchTouch('touchMove', fingers.map(([x, y], n) =>
      [x + ((ends[n][0] - x) * i) / steps, y + ((ends[n][1] - y) * i) / steps]));
    await nextFrame();
  }
  await dispatchTouch('touchEnd', []);
  return {};
}

async function touchTap({ x, y }) {
  await dispatchTouch('touchStart', [[x, y]]);
  await dispatchTouch('touchEnd', []);
  return {};
}

// The drawn pointer: its box and the picture fraction of its tip, the first point of the
// arrow's outline (the box's top-left corner when it is drawn otherwise).
async function localCursor() {
  const seen = await requirePage().evaluate(() => {
    const node = document.getElementById('local-cursor');
    if (!node) return { exists: false };
    const box = node.getBoundingClientRect();
    const style = getComputedStyle(node);
    let tip = { x: box.left, y: box.top };
    const outline = node.querySelector('path');
    const toPage = outline?.getScreenCTM?.();
    if (outline && toPage && outline.getTotalLength() > 0) {
      const start = outline.getPointAtLength(0);
      const onPage = new DOMPoint(start.x, start.y).matrixTransform(toPage);
      tip = { x: onPage.x, y: onPage.y };
    }
    return {
      exists: true,
      visible: !node.hidden && box.width > 0 && style.visibility !== 'hidden' && style.display !== 'none',
      box: { left: box.left, top: box.top, width: box.width, height: box.height },
      tip,
    };
  });
  if (!seen.exists) return seen;
  const v = await video();
  return { ...seen, ...(v.picture ? pictureFraction(v.picture, seen.tip.x, seen.tip.y) : {}) };
}

async function dispatch(message) {
  const p = () => requirePage();
  switch (message.op) {
    case 'open': return await open(message);
    case 'reload': await p().reload({ waitUntil: 'load' }); return {};
    case 'url': return { url: p().url() };
    case 'element': return await element(message);
    case 'waitFor': return await waitFor(message);
    case 'fill': {
      const field = p().locator(message.selector);
      await field.fill(message.value);
      await field.blur();
      return {};
    }
    case 'click': await p().locator(message.selector).first().click(); return {};
    case 'tap': await p().locator(message.selector).first().tap(); return {};
    case 'computers': return await computers();
    case 'video': return await video();
    case 'waitVideo': return await waitVideo(message);
    case 'point': return await pagePoint(message.fx, message.fy);
    case 'pixel': return await pixel(message);
    case 'mouseClick': return await mouseClick(message);
    case 'zoom': return await zoom(message);
    case 'pan': return await pan(message);
    case 'touchDrag': return await touchDrag(message);
    case 'touchTap': return await touchTap(message);
    case 'localCursor': return await localCursor();
    case 'insertText': await p().keyboard.insertText(message.text); return {};
    case 'press': await p().keyboard.press(message.keys); return {};
    case 'tampered': return { sessions: [...tampered] };
    case 'screenshot': await p().screenshot({ path: message.path, animations: 'disabled', caret: 'hide' }); return {};
    default: throw new Error(`unknown op ${message.op}`);
  }
}

send({ type: 'ready', browser: browser.version() });

let finished = false;
async function finish() {
  if (finished) return;
  finished = true;
  if (context) await context.close().catch(() => {});
  await browser.close().catch(() => {});
}

const lines = createInterface({ input: process.stdin });
let chain = Promise.resolve();
lines.on('line', (line) => {
  chain = chain.then(async () => {
    if (finished || !line.trim()) return;
    let message;
    try { message = JSON.parse(line); } catch { send({ type: 'error', message: `not JSON: ${line}` }); return; }
    if (message.op === 'close') {
      await finish();
      send({ id: message.id, ok: true });
      process.exit(0);
    }
    try {
      send({ id: message.id, ok: true, ...(await dispatch(message)) });
    } catch (error) {
      send({ id: message.id, ok: false, error: `${message.op}: ${error.message}` });
    }
  });
});
lines.on('close', () => { chain = chain.then(finish); });
