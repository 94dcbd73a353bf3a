// Where the effect draws its lens on a frame, worked out from the control values the way the
// effect works it out: the lens radius (a square's half side) is Size, times the magnification
// when Link ties it; the soft edge is a band 2 × Feather wide (times the magnification for
// Link's third choice) plus 1.5 pixels of the rendered frame, centred on that outline. A frame
// rendered at 1/scale has its lengths scaled by the ratio, so the 1.5 pixels are `scale` pixels
// of the full-resolution layer. Everything here is in full-resolution pixels of the output
// layer (the input sits at `originX`, `originY` inside it when the layer is resized), with a
// pixel's centre at its index + 0.5. Pure functions: the page draws with them and the tests
// hold them to the rendered pixels.

// values: { shape (1 circle, else square), center: [x, y], magnification, link (1, 2, 3), size,
// feather }; frame: { scale, originX, originY } with the origin in full-resolution pixels.
export function lensGeometry(values, frame = { scale: 1, originX: 0, originY: 0 }) {
  const m = Math.max(1, values.magnification / 100);
  const bySize = values.link > 1 ? m : 1;
  const byFeather = values.link === 3 ? m : 1;
  const size = values.size * bySize;
  const featherWidth = values.feather * 2 * byFeather + 1.5 * frame.scale;
  return {
    square: values.shape !== 1,
    cx: frame.originX + values.center[0],
    cy: frame.originY + values.center[1],
    size,
    featherWidth,
    inner: size - featherWidth / 2,
    outer: size + featherWidth / 2,
    // How far the Size outline and the outer edge move for a step of Size and of Feather.
    sizeStep: bySize,
    featherStep: byFeather,
  };
}

// The outline at `d` pixels out from the inner edge (0 the inner edge, featherWidth / 2 the
// lens's Size, featherWidth the outer edge) as an SVG path, each length times `zoom`. A square's
// outline runs straight along its sides and round its corners on quarter circles of radius d
// about the inner square's corners; with the inner edge past the centre (a lens smaller than its
// feather) only the arcs remain. Empty when the outline has no extent.
export function outlinePath(g, d, zoom = 1) {
  const cx = g.cx * zoom;
  const cy = g.cy * zoom;
  const r = g.inner * zoom;
  const radius = d * zoom;
  if (!g.square) {
    const R = r + radius;
    if (!(R > 0)) return '';
    return `M ${cx - R} ${cy} a ${R} ${R} 0 1 0 ${2 * R} 0 a ${R} ${R} 0 1 0 ${-2 * R} 0 Z`;
  }
  if (radius === 0) {
    if (!(r > 0)) return '';
    return `M ${cx - r} ${cy - r} H ${cx + r} V ${cy + r} H ${cx - r} Z`;
  }
  if (!(r + radius > 0)) return '';
  // Clockwise on screen from the right side: each quarter's arc about its corner of the inner
  // square, joined by the straight sides. With r < 0 an arc starts where it crosses the axis.
  const start = r >= 0 ? 0 : Math.asin(Math.min(1, -r / radius));
  const end = Math.PI / 2 - start;
  const parts = [];
  for (const [q, [sx, sy]] of [[1, 1], [-1, 1], [-1, -1], [1, -1]].entries()) {
    // Angles from the quadrant's x direction towards its y direction.
    const at = (a) => [cx + sx * (r + radius * Math.cos(a)), cy + sy * (r + radius * Math.sin(a))];
    const [from, to] = q % 2 === 0 ? [at(start), at(end)] : [at(end), at(start)];
    parts.push(`${parts.length ? 'L' : 'M'} ${from[0]} ${from[1]} A ${radius} ${radius} 0 0 1 ${to[0]} ${to[1]}`);
  }
  return `${parts.join(' ')} Z`;
}
