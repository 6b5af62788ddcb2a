// Local zoom and pan of the video. The picture is drawn at stage point
// (x + scale·p.x, y + scale·p.y) for a point p of the unzoomed stage (transform origin at the
// stage's top-left corner). It never leaves the stage: when it is smaller than the stage on
// an axis it is centred there, otherwise it covers the stage on that axis.

export interface Size { width: number; height: number }
export interface Rect { x: number; y: number; width: number; height: number }
export interface View { scale: number; x: number; y: number }

export const MIN_SCALE = 1;
export const MAX_SCALE = 5;
export const FIT: View = { scale: 1, x: 0, y: 0 };

function clampAxis(offset: number, scale: number, stage: number, start: number, length: number): number {
  const size = scale * length;
  if (size <= stage) return (stage - size) / 2 - scale * start;
  return Math.min(-scale * start, Math.max(stage - scale * (start + length), offset));
}

// `picture` is where the picture sits in the unzoomed stage (after letterboxing).
export function clampView(view: View, stage: Size, picture: Rect): View {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, Number.isFinite(view.scale) ? view.scale : 1));
  if (scale === 1) return FIT;
  return {
    scale,
    x: clampAxis(view.x, scale, stage.width, picture.x, picture.width),
    y: clampAxis(view.y, scale, stage.height, picture.y, picture.height),
  };
}

// Scales by `factor` keeping the stage point (px, py) over the same point of the picture.
export function zoomAbout(view: View, factor: number, px: number, py: number, stage: Size, picture: Rect): View {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, view.scale * factor));
  const ux = (px - view.x) / view.scale, uy = (py - view.y) / view.scale;
  return clampView({ scale, x: px - scale * ux, y: py - scale * uy }, stage, picture);
}

export function panBy(view: View, dx: number, dy: number, stage: Size, picture: Rect): View {
  return clampView({ scale: view.scale, x: view.x + dx, y: view.y + dy }, stage, picture);
}

// The smallest pan that brings the stage point (px, py) of the zoomed picture inside the
// stage with `margin` to spare, for following the pointer.
export function reveal(view: View, px: number, py: number, margin: number, stage: Size, picture: Rect): View {
  const shift = (p: number, size: number) => (p < margin ? margin - p : p > size - margin ? size - margin - p : 0);
  return panBy(view, shift(px, stage.width), shift(py, stage.height), stage, picture);
}

export function isFit(view: View): boolean {
  return view.scale === 1 && view.x === 0 && view.y === 0;
}
