"""Vizorel for Python: a loupe on numpy pictures, OpenCV frames and scikit-image arrays.

    import cv2, vizorel
    frame = cv2.imread("photo.jpg")                       # H x W x 3, BGR, uint8
    out = vizorel.loupe(frame, center=(480, 270), size=120, magnification=250, bgr=True)

    lens = vizorel.Loupe.from_preset("follow.json")       # a setup with keys, for video
    out = lens.render(frame, 12)                          # frame 12 of the clip

    keys = vizorel.track("clip.mp4", at=0, point=(640, 360))   # kvhost track's tracker

The pictures go through Vizorel.kvx, the effect `kvhost render` runs, loaded from beside this
package: the same settings give the same bytes as `kvhost render --set ...`. Settings are in
the effect's own units (pixels and per cent) and choices are spelled as `kvhost render --set`
spells them, in any case. The effect computes in 8 bits per channel; see loupe() for what that
means for deeper pictures. Rendering lets go of Python's lock, so threads can render at once
(each with a loupe of its own; the effect itself runs one frame at a time, on all cores).
"""

import numbers
import os
import tempfile
import threading
from typing import NamedTuple, Optional

from . import _vizorel

__all__ = ["loupe", "Loupe", "track", "Track", "TrackKey"]

_PLUGIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Vizorel.kvx")

# Each keyword and the control it sets, by the name the effect registers it under (the name
# `kvhost render --set` takes). What a control accepts is the effect's to say.
_CONTROLS = {
    "center": "Center",
    "magnification": "Magnification",
    "size": "Size",
    "feather": "Feather",
    "opacity": "Opacity",
    "shape": "Shape",
    "scaling": "Scaling",
    "blend": "Blending Mode",
    "link": "Link",
    "resize_layer": "Resize Layer",
}


class TrackKey(NamedTuple):
    """One tracked frame: the point (x, y) in pixels as Center takes it, the tracker's
    confidence from 0 to 1, and whether the target was lost there (held: x, y are then the
    last good place)."""

    frame: int
    x: float
    y: float
    confidence: float
    held: bool


class Track(list):
    """The keys of vizorel.track(), one TrackKey a frame in ascending frames, with
    lost_forwards / lost_backwards (the first frame after / before `at` where the target was
    lost, or None), cut_forwards / cut_backwards (the first frame after / before `at` of another
    shot, where the track ends, or None) and the frames' width and height.
    Loupe(center=track) follows it."""

    def __init__(self, keys, lost_forwards, lost_backwards, width, height, cut_forwards=None,
                 cut_backwards=None):
        super().__init__(keys)
        self.lost_forwards = lost_forwards
        self.lost_backwards = lost_backwards
        self.cut_forwards = cut_forwards
        self.cut_backwards = cut_backwards
        self.width = width
        self.height = height


def _value(keyword, value):
    """A Python value as the engine takes it: True/False, a float, a point (x, y) of floats, or
    text in `kvhost render --set`'s syntax; the effect judges whether it fits."""
    if isinstance(value, bool) or getattr(getattr(value, "dtype", None), "kind", "") == "b":
        return bool(value)
    if isinstance(value, str):
        return value
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, (tuple, list)) and len(value) == 2:
        if all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in value):
            return (float(value[0]), float(value[1]))
    raise TypeError(f"{keyword}: expected a number, a point (x, y), a choice's name or "
                    f"True/False, not {value!r}")


def _keys_of(keyword, value):
    """Keys given as {frame: value} or as a track's keys; None for a constant value."""
    if isinstance(value, dict):
        for frame in value:
            if isinstance(frame, bool) or not isinstance(frame, numbers.Integral):
                raise TypeError(f"{keyword}: a key's frame is a whole number, not {frame!r}")
        return [(int(frame), _value(keyword, v), "") for frame, v in sorted(value.items())]
    if isinstance(value, Track) and not value:
        raise ValueError(f"{keyword}: the track holds no keys")
    if isinstance(value, list) and value and all(isinstance(k, TrackKey) for k in value):
        return [(k.frame, _value(keyword, (k.x, k.y)), "") for k in value]
    return None


def _control(keyword):
    try:
        return _CONTROLS[keyword]
    except KeyError:
        raise TypeError(f"unknown setting {keyword!r}; the settings are "
                        + ", ".join(_CONTROLS)) from None


def _apply(engine, settings, keys_allowed):
    for keyword, value in settings.items():
        control = _control(keyword)
        if value is None:
            engine.unset(control)
            continue
        keys = _keys_of(keyword, value)
        try:
            if keys is not None:
                if not keys_allowed:
                    raise TypeError(f"{keyword}: keys over frames need a vizorel.Loupe")
                engine.set_keys(control, keys)
            else:
                engine.set(control, _value(keyword, value))
        except ValueError as e:
            raise ValueError(f"{keyword}: {e}") from None


def _check_out(image, out):
    if out is None or out is image:
        return
    import numpy

    if numpy.may_share_memory(out, image):
        raise ValueError("out shares memory with the image; pass the image itself to render "
                         "in place, or another array")


# Sessions for loupe(), kept between calls: starting the effect costs more than a small picture.
_idle = {}
_idle_lock = threading.Lock()
_IDLE_PER_THREADS = 4


def _threads(threads):
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or threads < 0:
        raise ValueError(f"threads: expected 0 (all cores) or a number of threads, not {threads!r}")
    return int(threads)


def _take_session(threads):
    with _idle_lock:
        sessions = _idle.get(threads)
        if sessions:
            return sessions.pop()
    return _vizorel._Loupe(_PLUGIN, threads)


def _give_back(threads, session):
    with _idle_lock:
        sessions = _idle.setdefault(threads, [])
        if len(sessions) < _IDLE_PER_THREADS:
            sessions.append(session)


def loupe(image, *, center=None, magnification=150.0, size=100.0, feather=0.0, opacity=100.0,
          shape="circle", scaling="standard", blend="normal", link="none", resize_layer=False,
          bgr=False, threads=0, out=None):
    """The loupe on one picture: a new array of the picture's dtype and channels.

    image          height x width x 3 (RGB) or x 4 (RGBA) numpy array of uint8, uint16,
                   float32 or float64, in any strides (slices and views are fine).
    center         (x, y): the lens's middle in pixels of the image, x to the right, y down
                   (pixel (0, 0) spans 0 to 1, so (0.5, 0.5) is its middle); None: the
                   middle of the image.
    magnification  per cent, 100 to 20000 (150: one and a half times; the effect's slider
                   spans 100 to 600).
    size           the lens's radius, a square's half side, in pixels: 1 to 4000.
    feather        the soft edge in pixels, 0 to 1000: a band 2 x feather pixels wide centred
                   on the outline, so the lens reaches feather pixels further out as it fades.
    opacity        per cent of the lens's cover, 0 to 100.
    shape          "circle" or "square".
    scaling        how the magnified picture is resampled: "standard" (bilinear), "soft"
                   (smooth, a cubic B-spline) or "scatter" (grainy noise).
    blend          "normal": the lens over the picture; "none": the lens alone on a
                   transparent layer; or a transfer mode blending the lens into the picture:
                   "add", "multiply", "screen", "overlay", "soft light", "hard light",
                   "color dodge", "color burn", "darken", "lighten", "difference",
                   "exclusion", "hue", "saturation", "color", "luminosity".
    link           "none", "size to magnification" (the radius is multiplied by the
                   magnification) or "size & feather to magnification".
    resize_layer   True: the layer grows so that a lens reaching past the picture's edges
                   is not cut off (only while link is "none"). The result is then a pair
                   (array, (x, y)): the grown layer and where the picture's top-left pixel
                   lies in it.
    bgr            True when the channels are B, G, R(, A), as OpenCV keeps them; the result
                   keeps the same order.
    threads        threads of the pixel passes; 0: all cores.
    out            an array of the result's shape and dtype to write into instead of a new
                   one (the image itself renders in place when the layer keeps its size).

    Choices are the effect's names in any case. The same settings give the same bytes as
    `kvhost render --set ...` on the same picture.

    Precision: the effect computes in 8 bits per channel. uint16 samples round to bytes as
    (v * 255 + 32767) // 65535 and floats as [0, 1] (below 0 and NaN count as 0, above 1 as
    1). In the result every pixel the effect left as it was given (everything outside the
    lens under blend "normal") keeps the image's own samples exactly, float values above 1
    and NaN included; the pixels it changed are its 8-bit result at the image's depth
    (uint16: v * 257, floats: v / 255). A 3-channel result has no alpha: where the effect made pixels
    transparent (blend "none", the border resize_layer adds) their colour is kept as it is,
    black where nothing was drawn; give 4 channels to keep the transparency.

    Raises ValueError for a value the effect does not take, naming the keyword and the
    control's range or choices ("magnification: Magnification must be between 100 and
    20000, got 50.0"), and for an image of another shape or dtype; TypeError for a value of
    the wrong kind.
    """
    settings = dict(center=center, magnification=magnification, size=size, feather=feather,
                    opacity=opacity, shape=shape, scaling=scaling, blend=blend, link=link,
                    resize_layer=resize_layer)
    _check_out(image, out)
    threads = _threads(threads)
    session = _take_session(threads)
    try:
        _apply(session, settings, keys_allowed=False)
        result, origin = session.render(image, 0, bool(bgr), out)
    finally:
        _give_back(threads, session)
    return (result, origin) if resize_layer else result


class Loupe:
    """A loupe for video: a setup, constant or keyed over frames, rendered frame by frame.

        lens = vizorel.Loupe(size=80, magnification=250, center={0: (100, 100), 47: (800, 400)})
        for index, frame in enumerate(frames):
            out = lens.render(frame, index)

    Settings are loupe()'s keywords (see help(vizorel.loupe) for their units and ranges);
    None leaves a setting at the effect's default (for from_preset: at the preset's). Any
    setting may be keyed: {frame: value, ...}, numbers and points interpolated between keys
    (eased by `ease`: "linear", "in", "out", "inout" or "hold"), choices and resize_layer
    holding until the next key; before the first key and after the last the nearest holds.
    center also takes the keys vizorel.track() returns. Frames are the index render() is
    given: a video's frame number from 0, as `kvhost render` numbers them.

    bgr: the channel order of the frames (True for OpenCV's); threads: the pixel passes'
    threads, 0 for all cores. The loupe keeps its frames between renders; render() lets go of
    Python's lock, so several threads can each render with a loupe of their own. origin: where
    the input's top-left pixel lies in the last result ((0, 0) unless resize_layer grew it).
    """

    def __init__(self, *, center=None, magnification=None, size=None, feather=None,
                 opacity=None, shape=None, scaling=None, blend=None, link=None,
                 resize_layer=None, ease=None, bgr=False, threads=0):
        self._engine = _vizorel._Loupe(_PLUGIN, _threads(threads))
        self._bgr = bool(bgr)
        self._lock = threading.Lock()
        self.origin = (0, 0)
        if ease is not None:
            self._engine.set_ease(ease)
        self._set(dict(center=center, magnification=magnification, size=size, feather=feather,
                       opacity=opacity, shape=shape, scaling=scaling, blend=blend, link=link,
                       resize_layer=resize_layer), keep_unset=True)

    @classmethod
    def from_preset(cls, path, *, bgr=False, threads=None, **settings):
        """A loupe with the setup of a preset file (`kvhost render --save-preset`, the
        preview's Save preset, `kvhost track -o`, or Loupe.save_preset): its values and
        keys, its downsample, its threads and pixel order. Settings given here replace the
        preset's for those controls, as `--preset FILE --set ...` does; threads, when
        given, replaces the preset's."""
        path = os.fspath(path)
        if not os.path.exists(path):
            raise FileNotFoundError(f"no preset file {path}")
        lens = cls(bgr=bgr, threads=threads or 0)
        lens._engine.apply_preset(path)
        if threads is not None:
            lens._engine.set_threads(_threads(threads))
        lens._set(settings, keep_unset=True)
        return lens

    def set(self, **settings):
        """Changes settings (loupe()'s keywords, constant or keyed) for the frames to come;
        a setting given as None goes back to the effect's default."""
        self._set(settings, keep_unset=False)

    def _set(self, settings, keep_unset):
        if keep_unset:
            settings = {k: v for k, v in settings.items() if v is not None}
        with self._lock:
            _apply(self._engine, settings, keys_allowed=True)

    def render(self, frame, index=0, *, out=None):
        """Frame `index` of the clip: `frame` rendered with the settings in force on that
        frame, as a new array of its dtype and channels (or into `out`, see loupe()). The
        input's top-left pixel lies at self.origin in the result (not (0, 0) only when
        resize_layer grew the layer)."""
        _check_out(frame, out)
        result, origin = self._engine.render(frame, int(index), self._bgr, out)
        self.origin = origin
        return result

    @property
    def threads(self):
        """The pixel passes' threads."""
        return self._engine.threads()

    def save_preset(self, path):
        """Writes the setup as a preset file for `kvhost render --preset` and from_preset."""
        self._engine.save_preset(os.fspath(path))

    def render_arguments(self):
        """The `kvhost render` arguments that give this setup, as a list."""
        return self._engine.render_arguments()

    def __repr__(self):
        return "vizorel.Loupe(" + " ".join(self.render_arguments()) + ")"


def _pair(keyword, value, kind=numbers.Real):
    if (not isinstance(value, (tuple, list)) or len(value) != 2
            or not all(isinstance(v, kind) and not isinstance(v, bool) for v in value)):
        what = "whole numbers" if kind is numbers.Integral else "numbers"
        raise TypeError(f"{keyword}: expected a pair of {what}, not {value!r}")
    return value


def _write_frame(path, frame, bgr):
    """One frame as a PNM file, at its own depth, for the tracker to read as a sequence."""
    import numpy

    a = numpy.asarray(frame)
    if a.ndim == 3 and a.shape[2] in (3, 4):
        a = a[:, :, 2::-1] if bgr else a[:, :, :3]
        grey = False
    elif a.ndim == 2 or (a.ndim == 3 and a.shape[2] == 1):
        a = a.reshape(a.shape[0], a.shape[1])
        grey = True
    else:
        raise ValueError(f"frame shape {a.shape}: expected height x width (grey) or "
                         "height x width x 3 or 4")
    h, w = a.shape[0], a.shape[1]
    if a.dtype == numpy.uint8 or a.dtype == numpy.uint16:
        big = a.dtype == numpy.uint16
        header = b"P5" if grey else b"P6"
        body = numpy.ascontiguousarray(a, dtype=">u2" if big else numpy.uint8)
        maxval = 65535 if big else 255
        data = header + b"\n%d %d\n%d\n" % (w, h, maxval) + body.tobytes()
    elif a.dtype.kind == "f":
        # Floats are PFM: little-endian (a negative scale), bottom row first.
        body = numpy.ascontiguousarray(a[::-1], dtype="<f4")
        data = (b"Pf" if grey else b"PF") + b"\n%d %d\n-1.0\n" % (w, h) + body.tobytes()
    else:
        raise ValueError(f"frame samples of {a.dtype}: expected uint8, uint16, float32 or "
                         "float64")
    with open(path, "wb") as f:
        f.write(data)


def track(frames_or_path, *, at, point, box=(64, 64), frames=None, offset=(0.0, 0.0),
          smooth=1, hold=False, min_confidence=0.4, preset=None, save_preset=None, csv=None,
          bgr=False, across_cuts=False):
    """Follows a point through a clip with the tracker of `kvhost track`; returns a Track,
    the list of keys (one TrackKey a frame) that Loupe(center=...) follows.

    frames_or_path  a video ("clip.mp4") or a numbered sequence ("shots/frame.%04d.png"),
                    as kvhost names them; or the frames themselves, any iterable of numpy
                    pictures (height x width grey, or x 3 / x 4 colour; uint8, uint16 or
                    floats), numbered from 0. Frames are handed to the tracker through a
                    temporary folder, one file each.
    at              the frame the point is given on: a video's index from 0, a sequence's
                    file number.
    point           (x, y) on that frame in pixels, as Center takes them.
    box             (width, height) of the region followed around the point, at least 8.
    frames          (first, last): the range tracked; None: the whole clip.
    offset          (dx, dy) added to every key, in pixels (the lens above a face: (0, -40)).
    smooth          frames in the moving average of the positions (1: none).
    hold            on a loss keep the last good place and go on, rather than stop there.
    min_confidence  below this (0 to 1) the target is lost.
    preset          a base preset whose controls save_preset keeps.
    save_preset     a preset file to write: the base preset and one Center key a frame,
                    for `kvhost render --preset` and Loupe.from_preset.
    csv             a file to write the keys to as frame,x,y,confidence.
    bgr             the channel order of frames given as arrays.
    across_cuts     track on over shot cuts, rather than end the track at one.

    Without hold, a lost target ends the track there: the keys stop at the last good frame
    and lost_forwards / lost_backwards name where it was lost. A shot cut (a frame unlike the
    one before it) ends it too, unless across_cuts: cut_forwards / cut_backwards name it. The keys' x and y are as the
    preset holds them (three decimals). Raises ValueError for a point outside the frame, a
    box larger than it, `at` outside the range, a missing or unreadable input.
    """
    if isinstance(at, bool) or not isinstance(at, numbers.Integral) or at < 0:
        raise TypeError(f"at: expected a frame number from 0, not {at!r}")
    x, y = _pair("point", point)
    box_width, box_height = _pair("box", box, numbers.Integral)
    dx, dy = _pair("offset", offset)
    first, last = (-1, -1) if frames is None else _pair("frames", frames, numbers.Integral)
    if frames is not None and not 0 <= first <= last:
        raise ValueError(f"frames: expected (first, last) with 0 <= first <= last, not {frames!r}")
    if not 0 <= min_confidence <= 1:
        raise ValueError(f"min_confidence: expected 0 to 1, not {min_confidence!r}")
    paths = [os.fspath(p) if p is not None else "" for p in (preset, save_preset, csv)]

    def run(source):
        result = _vizorel._track(source, int(at), float(x), float(y), int(box_width),
                                 int(box_height), int(first), int(last), bool(hold),
                                 float(min_confidence), float(dx), float(dy), int(smooth),
                                 *paths, bool(across_cuts))
        return Track([TrackKey(*k) for k in result["keys"]], result["lost_forwards"],
                     result["lost_backwards"], result["width"], result["height"],
                     result["cut_forwards"], result["cut_backwards"])

    if isinstance(frames_or_path, (str, os.PathLike)):
        return run(os.fspath(frames_or_path))
    with tempfile.TemporaryDirectory(prefix="vizorel-track-") as folder:
        written = 0
        for number, frame in enumerate(frames_or_path):
            if frames is not None and not first <= number <= last:
                continue
            _write_frame(os.path.join(folder, "frame.%09d.pnm" % number), frame, bgr)
            written += 1
        if written == 0:
            raise ValueError("no frames to track")
        return run(os.path.join(folder, "frame.%09d.pnm"))
