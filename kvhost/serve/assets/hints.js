// What each of the effect's controls does, in the words the page shows as tooltips. Keyed by
// the names the effect registers; a control not named here simply has no tooltip. (The unit
// beside a number comes with the control, from the server.)

const linkHint =
  'None: Size and Feather as set. Size To Magnification: the lens radius is multiplied by the ' +
  'magnification. Size & Feather To Magnification: the soft edge is multiplied too. While Link ' +
  'is not None the lens is sized by the magnification, so the effect turns Resize Layer off and ' +
  'greys it.';

export const controlHints = {
  Shape: 'Circle: a round lens. Square: a square one, its corners rounded by the feather.',
  Center: 'The lens centre, in pixels of the picture: drag the crosshair, or focus it and use the arrow keys (Shift for 10 pixels).',
  Magnification: 'How much the lens enlarges, in per cent: 100 % is none, 200 % doubles.',
  Link: linkHint,
  Size: 'The lens radius in pixels (for a square, half its side), at full resolution.',
  Feather: 'The soft edge in pixels. It widens the lens outward: the edge fades from Feather ' +
    'pixels inside the Size to Feather pixels outside it (plus 0.75 either way).',
  Opacity: 'How much of the lens covers the layer, in per cent.',
  Scaling: 'How the magnified picture is resampled: Standard (bilinear), Soft (a smoother cubic filter) or Scatter (a little noise in where each pixel is taken from).',
  'Blending Mode': 'How the lens is combined with the layer.',
  'Resize Layer': 'Grows the output layer so that a lens reaching past the picture\'s edges is not cut off. Acts only while Link is None.',
};

export const choiceHints = {
  'Blending Mode': {
    None: 'None shows the lens alone, on a transparent layer.',
    Normal: 'Normal composites the lens over the layer; where the layer is transparent, the ' +
      'unmagnified layer shows through the lens\'s transparent parts.',
  },
  Link: {
    None: 'None: Size and Feather as set; Resize Layer can be used.',
    'Size To Magnification': 'The lens radius is multiplied by the magnification; Resize Layer is greyed.',
    'Size & Feather To Magnification': 'Radius and soft edge are multiplied by the magnification; Resize Layer is greyed.',
  },
};

// Shown when the effect greys a control, saying why.
export const greyedHints = {
  'Resize Layer': 'greyed while Link is not None',
};

