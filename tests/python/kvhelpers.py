"""What the package's tests share: kvhost render and kvhost track run as a user runs them, the
pictures they read and write (TIFF at every depth the module takes, written here so that the
alpha is marked straight), and small pictures with detail and varied alpha."""

import os
import re
import struct
import subprocess

import numpy as np

KVHOST = os.environ.get("KVHOST", "")
BUILD = os.environ.get("VIZOREL_BUILD_DIR", "")
SOURCE = os.environ.get("VIZOREL_SOURCE_DIR", "")
PLUGIN = os.path.join(BUILD, "Vizorel.kvx")


def write_tiff(path, rgb):
    """An uncompressed TIFF of an H x W x 3 or 4 RGB(A) array of uint8, uint16 or float32,
    one strip, the fourth channel marked as straight alpha."""
    a = np.ascontiguousarray(rgb)
    h, w, c = a.shape
    bits = a.dtype.itemsize * 8
    sample_format = 3 if a.dtype.kind == "f" else 1
    data = a.astype(a.dtype.newbyteorder("<")).tobytes()
    entries = [
        (256, 4, 1, w), (257, 4, 1, h), (258, 3, c, None), (259, 3, 1, 1), (262, 3, 1, 2),
        (273, 4, 1, None), (277, 3, 1, c), (278, 4, 1, h), (279, 4, 1, len(data)),
        (284, 3, 1, 1), (339, 3, c, None),
    ]
    if c == 4:
        entries.append((338, 3, 1, 2))
    entries.sort()
    header = 8
    ifd_size = 2 + 12 * len(entries) + 4
    extra = header + ifd_size  # arrays of c shorts follow the directory
    bits_at, format_at = extra, extra + 2 * c
    data_at = format_at + 2 * c
    out = bytearray(b"II*\x00" + struct.pack("<I", header) + struct.pack("<H", len(entries)))
    for tag, kind, count, value in entries:
        if tag == 258:
            value = bits_at
        elif tag == 339:
            value = format_at
        elif tag == 273:
            value = data_at
        if kind == 3 and count == 1:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<" + "H" * c, *([bits] * c))
    out += struct.pack("<" + "H" * c, *([sample_format] * c))
    out += data
    with open(path, "wb") as f:
        f.write(out)


def read_image(path):
    """A picture kvhost wrote, as RGB(A) at its own depth."""
    import cv2

    a = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    assert a is not None, path
    if a.ndim == 2:
        a = np.dstack([a, a, a])
    return a[:, :, [2, 1, 0, 3]] if a.shape[2] == 4 else a[:, :, ::-1]


def kvhost(*args):
    done = subprocess.run([KVHOST, *args], capture_output=True, text=True)
    assert done.returncode == 0, f"kvhost {' '.join(args)}:\n{done.stderr}"
    return done


def render(*args):
    """kvhost render of the built effect with these arguments; the input's place in a layer
    the effect grew, as kvhost reports it, else (0, 0)."""
    said = kvhost("render", PLUGIN, *args).stderr
    found = re.search(r"input at \((-?\d+),(-?\d+)\)", said)
    return (int(found[1]), int(found[2])) if found else (0, 0)


def picture(height, width, channels, dtype, seed=1):
    """Gradients with noise and an alpha in waves (fully transparent and opaque runs among
    soft slopes); floats reach below 0 and above 1 here and there, and a few are NaN."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    unit = np.stack([x / max(width - 1, 1), y / max(height - 1, 1),
                     0.5 + 0.5 * np.sin(x * 0.3 + y * 0.2)], axis=2)
    unit = np.clip(unit + rng.normal(0, 0.05, unit.shape), 0, 1)
    if channels == 4:
        wave = np.clip(1.5 * np.sin(x * 0.11 - y * 0.07) + 0.5, 0, 1)
        unit = np.dstack([unit, wave])
    if dtype == np.uint8:
        return np.round(unit * 255).astype(np.uint8)
    if dtype == np.uint16:
        return np.round(unit * 65535).astype(np.uint16)
    a = unit.astype(dtype)
    a[::7, ::5, 0] = 1.75  # brighter than white
    a[3::11, ::3, 1] = -0.25
    a[5::13, 2::9, 2] = np.nan
    return a


def write_frames(folder, frames):
    """A numbered PNG sequence of 8-bit RGB frames: folder/frame.0000.png, ..."""
    import cv2

    for i, f in enumerate(frames):
        assert cv2.imwrite(os.path.join(folder, "frame.%04d.png" % i), f[:, :, ::-1])
    return os.path.join(folder, "frame.%04d.png")


def moving_patch(count, height=120, width=160):
    """Frames of a textured card moving over a textured ground, the card's middle at
    (40 + 3 i, 50 + i) on frame i."""
    rng = np.random.default_rng(7)
    ground = (rng.random((height, width, 3)) * 80 + 40).astype(np.uint8)
    card = (rng.random((24, 32, 3)) * 255).astype(np.uint8)
    frames = []
    for i in range(count):
        f = ground.copy()
        cx, cy = 40 + 3 * i, 50 + i
        f[cy - 12:cy + 12, cx - 16:cx + 16] = card
        frames.append(f)
    return frames
