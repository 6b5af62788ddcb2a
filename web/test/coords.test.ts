import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fitRect, fromScreen, toScreen, toScreenClamped, type Layout } from '../src/core/coords';
import { FIT, clampView, panBy, reveal, zoomAbout, type View } from '../src/core/viewTransform';

const near = (a: number, b: number, tolerance: number) => Math.abs(a - b) <= tolerance;

test('object-fit contain letterboxes on the short axis and pillarboxes on the long', () => {
  assert.deepEqual(fitRect({ width: 390, height: 700 }, { width: 1920, height: 1080 }),
    { x: 0, y: (700 - 390 * 1080 / 1920) / 2, width: 390, height: 390 * 1080 / 1920 });
  assert.deepEqual(fitRect({ width: 1000, height: 500 }, { width: 800, height: 800 }), { x: 250, y: 0, width: 500, height: 500 });
  assert.equal(fitRect({ width: 390, height: 700 }, { width: 0, height: 0 }), undefined);
});

// Where the point at fractions (fx, fy) of the picture's on-page rectangle lands on a screen
// of the video's size, in pixels, under several layouts.
const layouts: { name: string; layout: Layout }[] = [
  { name: 'phone, letterboxed', layout: { stage: { x: 0, y: 60, width: 390, height: 700 }, video: { width: 1920, height: 1080 }, view: FIT } },
  { name: 'desktop, pillarboxed, offset', layout: { stage: { x: 30, y: 40, width: 1200, height: 900 }, video: { width: 1280, height: 800 }, view: FIT } },
  { name: 'zoomed and panned', layout: { stage: { x: 0, y: 60, width: 390, height: 700 }, video: { width: 1920, height: 1080 }, view: { scale: 2.5, x: -300, y: -420 } } },
  { name: 'small video', layout: { stage: { x: 0, y: 0, width: 800, height: 600 }, video: { width: 640, height: 480 }, view: { scale: 4, x: -1200, y: -900 } } },
];

test('a point of the picture maps to the same point of the screen, within a pixel, under letterbox, zoom and pan', () => {
  for (const { name, layout } of layouts) {
    const fit = fitRect(layout.stage, layout.video)!;
    const { scale, x, y } = layout.view;
    for (const [fx, fy] of [[0.25, 0.75], [0.5, 0.5], [0.01, 0.99], [0, 0], [1, 1]] as const) {
      // The page point of that screen pixel, computed from the layout by hand.
      const sx = fx * (layout.video.width - 1), sy = fy * (layout.video.height - 1);
      const page = {
        x: layout.stage.x + x + scale * (fit.x + ((sx + 0.5) / layout.video.width) * fit.width),
        y: layout.stage.y + y + scale * (fit.y + ((sy + 0.5) / layout.video.height) * fit.height),
      };
      const screen = toScreen(page, layout);
      assert.ok(screen, `${name} ${fx},${fy} outside`);
      assert.ok(near(screen.x * (layout.video.width - 1), sx, 1e-6) && near(screen.y * (layout.video.height - 1), sy, 1e-6),
        `${name} ${fx},${fy}: ${JSON.stringify(screen)}`);
      const back = fromScreen(screen, layout)!;
      assert.ok(near(back.x, page.x, 1e-6) && near(back.y, page.y, 1e-6), `${name} round trip`);
    }
  }
});

test('points outside the picture give nothing, or the nearest edge when clamped', () => {
  const layout = layouts[0]!.layout;  // the picture spans y 60+240.3 … 60+459.7
  assert.equal(toScreen({ x: 100, y: 100 }, layout), undefined);
  assert.equal(toScreen({ x: -1, y: 400 }, layout), undefined);
  assert.deepEqual(toScreenClamped({ x: 500, y: 100 }, layout), { x: 1, y: 0 });
  assert.equal(toScreen({ x: 100, y: 400 }, { ...layout, video: { width: 0, height: 0 } }), undefined);
});

test('zoom stays within 1…5, keeps the point under the fingers, and the picture never leaves the stage', () => {
  const stage = { width: 390, height: 700 };
  const picture = fitRect(stage, { width: 1920, height: 1080 })!;
  const check = (view: View) => {
    const left = view.x + view.scale * picture.x, right = left + view.scale * picture.width;
    const top = view.y + view.scale * picture.y, bottom = top + view.scale * picture.height;
    assert.ok(left <= 1e-9 && right >= stage.width - 1e-9, `x ${left}…${right}`);
    if (view.scale * picture.height <= stage.height) assert.ok(near(top, stage.height - bottom, 1e-9), 'centred vertically');
    else assert.ok(top <= 1e-9 && bottom >= stage.height - 1e-9, `y ${top}…${bottom}`);
  };
  let view = zoomAbout(FIT, 2, 100, 350, stage, picture);
  assert.equal(view.scale, 2);
  // The picture point under (100, 350) before is still there.
  assert.ok(near((100 - view.x) / view.scale, 100, 1e-9));
  check(view);
  view = zoomAbout(view, 10, 390, 700, stage, picture);
  assert.equal(view.scale, 5);
  check(view);
  for (const [dx, dy] of [[10000, 0], [-10000, 0], [0, 10000], [0, -10000], [37, -12]] as const) check(panBy(view, dx, dy, stage, picture));
  assert.deepEqual(zoomAbout(view, 0.01, 0, 0, stage, picture), FIT);
  assert.deepEqual(clampView({ scale: 1, x: 50, y: 50 }, stage, picture), FIT);
  // Revealing a point off to the right pans just far enough to bring it inside the margin,
  // and a point already inside changes nothing.
  const zoomed = zoomAbout(FIT, 3, 0, 350, stage, picture);
  const shown = reveal(zoomed, 500, 350, 20, stage, picture);
  assert.equal(500 + shown.x - zoomed.x, 370);
  assert.equal(shown.y, zoomed.y);
  check(shown);
  assert.deepEqual(reveal(zoomed, 200, 350, 20, stage, picture), zoomed);
});
