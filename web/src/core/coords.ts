// Page points ↔ fractions of the computer's screen, through letterboxing (object-fit:
// contain), local zoom and pan. A fraction f of the screen is the point f·(size − 1) there,
// so it names pixel centres: fraction 0 is the middle of the first video pixel, 1 the middle
// of the last.
import type { Point } from './control';
import type { Rect, Size, View } from './viewTransform';

export type { Rect, Size, View };

// Where a video of `video` size sits in a box of `box` size with object-fit: contain.
export function fitRect(box: Size, video: Size): Rect | undefined {
  if (!(video.width > 0 && video.height > 0 && box.width > 0 && box.height > 0)) return undefined;
  const scale = Math.min(box.width / video.width, box.height / video.height);
  const width = video.width * scale, height = video.height * scale;
  return { x: (box.width - width) / 2, y: (box.height - height) / 2, width, height };
}

export interface Layout {
  stage: Rect;  // the stage in page coordinates; the video fills it before zoom
  video: Size;  // the picture's own size in pixels
  view: View;
}

// The picture's rectangle on the page after letterboxing, zoom and pan.
export function pictureRect(layout: Layout): Rect | undefined {
  const fit = fitRect(layout.stage, layout.video);
  if (!fit) return undefined;
  const { scale, x, y } = layout.view;
  return {
    x: layout.stage.x + x + scale * fit.x,
    y: layout.stage.y + y + scale * fit.y,
    width: scale * fit.width,
    height: scale * fit.height,
  };
}

function fraction(offset: number, length: number, pixels: number): number {
  if (pixels <= 1) return 0.5;
  return ((offset / length) * pixels - 0.5) / (pixels - 1);
}

const clamp01 = (value: number) => Math.min(1, Math.max(0, value));

// The screen fraction under a page point; nothing when the point is outside the picture.
export function toScreen(point: Point, layout: Layout): Point | undefined {
  const rect = pictureRect(layout);
  if (!rect) return undefined;
  const dx = point.x - rect.x, dy = point.y - rect.y;
  if (dx < 0 || dy < 0 || dx > rect.width || dy > rect.height) return undefined;
  return {
    x: clamp01(fraction(dx, rect.width, layout.video.width)),
    y: clamp01(fraction(dy, rect.height, layout.video.height)),
  };
}

// As toScreen, but a point outside gives the nearest edge (a held button dragged off the picture).
export function toScreenClamped(point: Point, layout: Layout): Point | undefined {
  const rect = pictureRect(layout);
  if (!rect) return undefined;
  return {
    x: clamp01(fraction(point.x - rect.x, rect.width, layout.video.width)),
    y: clamp01(fraction(point.y - rect.y, rect.height, layout.video.height)),
  };
}

// The page point of a screen fraction (to draw the local pointer).
export function fromScreen(screen: Point, layout: Layout): Point | undefined {
  const rect = pictureRect(layout);
  if (!rect) return undefined;
  const axis = (f: number, start: number, length: number, pixels: number) =>
    start + (pixels <= 1 ? length / 2 : ((clamp01(f) * (pixels - 1) + 0.5) / pixels) * length);
  return {
    x: axis(screen.x, rect.x, rect.width, layout.video.width),
    y: axis(screen.y, rect.y, rect.height, layout.video.height),
  };
}
