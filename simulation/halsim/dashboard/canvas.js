// A canvas drawn in CSS pixels at the screen's resolution, as the timeline and the telemetry
// chart draw theirs.

// Sizes `canvas`'s pixels to its box at the screen's pixel ratio and clears it. Returns
// {context, width, height} to draw on in CSS pixels, or null while it has no box (hidden).
export function prepareCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (width === 0 || height === 0) return null;
  if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
  if (canvas.height !== Math.round(height * ratio)) canvas.height = Math.round(height * ratio);
  const context = canvas.getContext("2d");
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.clearRect(0, 0, width, height);
  return { context, width, height };
}
