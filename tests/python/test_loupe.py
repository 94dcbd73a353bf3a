"""vizorel.loupe() against `kvhost render` of the same settings, byte for byte, on every
sample type and layout the module takes; the refusals; two threads at once."""

import bisect
import sys
import threading
import time

import numpy as np
import pytest

import kvhelpers as k
import vizorel

# Each case: loupe()'s keywords and the same settings as `kvhost render --set` arguments.
CASES = {
    "lens off the middle": (dict(center=(30.25, 20.5), size=14, magnification=250),
                            ["Center=30.25,20.5", "Size=14", "Magnification=250"]),
    "soft square, feather, multiply": (
        dict(center=(60, 31), size=18, feather=4.5, opacity=80, shape="square",
             scaling="soft", blend="multiply"),
        ["Center=60,31", "Size=18", "Feather=4.5", "Opacity=80", "Shape=Square",
         "Scaling=Soft", "Blending Mode=Multiply"]),
    "lens alone, size linked": (
        dict(size=9, magnification=175, blend="none", link="size to magnification"),
        ["Size=9", "Magnification=175", "Blending Mode=None", "Link=Size To Magnification"]),
    "layer grown at the edge": (dict(center=(3, 58), size=12, resize_layer=True),
                                ["Center=3,58", "Size=12", "Resize Layer=on"]),
}

HEIGHT, WIDTH = 61, 97


def reference(tmp_path, image, arguments):
    """kvhost render of `image` (RGB(A)), read back as RGB(A) with the image's channels, and
    the input's place in it."""
    source = str(tmp_path / "in.tif")
    k.write_tiff(source, image)
    result = str(tmp_path / ("out.tif" if image.dtype.kind == "f" else "out.png"))
    sets = [a for s in arguments for a in ("--set", s)]
    origin = k.render("-i", source, "-o", result, *sets)
    out = k.read_image(result)
    return out[:, :, :image.shape[2]], origin


def same_bytes(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def layouts(image):
    """The same picture as other arrays: (name, array, bgr)."""
    c = image.shape[2]
    wide = np.zeros((HEIGHT * 2, WIDTH * 3, c + 1), image.dtype)
    wide[::2, 1::3, :c] = image
    bgr_order = [2, 1, 0, 3][:c]
    yield "strided slice", wide[::2, 1::3, :c], False
    yield "channels reversed in place (negative stride)", image[:, :, ::-1][:, :, ::-1], False
    yield "Fortran order", np.asfortranarray(image), False
    yield "BGR(A) copy, bgr=True", np.ascontiguousarray(image[:, :, bgr_order]), True
    yield "BGR view, bgr=True", image[:, :, bgr_order], True


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("channels", [3, 4])
def test_every_type_and_layout_matches_kvhost_render(tmp_path, dtype, channels):
    image = k.picture(HEIGHT, WIDTH, channels, dtype)
    for name, (settings, arguments) in CASES.items():
        expected, origin = reference(tmp_path, image, arguments)
        got = vizorel.loupe(image, **settings)
        if settings.get("resize_layer"):
            got, at = got
            assert at == origin != (0, 0), name
        assert same_bytes(got, expected), f"{name}: differs from kvhost render"
        for layout, array, bgr in layouts(image):
            other = vizorel.loupe(array, bgr=bgr, **settings)
            other = other[0] if settings.get("resize_layer") else other
            if bgr:
                other = other[:, :, [2, 1, 0, 3][:channels]]
            assert same_bytes(other, expected), f"{name}, {layout}"


def test_deep_samples_outside_the_lens_are_the_input_s_own():
    image = k.picture(HEIGHT, WIDTH, 4, np.float32)
    out = vizorel.loupe(image, center=(20, 20), size=8)
    unchanged = np.ones((HEIGHT, WIDTH), bool)
    unchanged[10:31, 10:31] = False  # the lens and its edge
    assert same_bytes(out[unchanged], image[unchanged])
    assert (out[unchanged] > 1).any()  # values above white survive
    wide = vizorel.loupe(image.astype(np.float64), center=(20, 20), size=8)
    assert wide.dtype == np.float64
    assert same_bytes(wide[unchanged], image.astype(np.float64)[unchanged])
    assert same_bytes(wide[~unchanged].astype(np.float32), out[~unchanged])


def test_out_is_written_into_and_in_place_works():
    image = k.picture(HEIGHT, WIDTH, 3, np.uint16)
    expected = vizorel.loupe(image, center=(50, 30), size=15)
    out = np.empty_like(image)
    assert vizorel.loupe(image, center=(50, 30), size=15, out=out) is out
    assert same_bytes(out, expected)
    copy = image.copy()
    vizorel.loupe(copy, center=(50, 30), size=15, out=copy)
    assert same_bytes(copy, expected)


REFUSALS = [
    (dict(magnification=50), ValueError, "magnification: Magnification must be between 100 and 20000"),
    (dict(size=0), ValueError, "size: Size must be between 1 and 4000"),
    (dict(feather=-1), ValueError, "feather: Feather must be between 0 and 1000"),
    (dict(opacity=100.5), ValueError, "opacity: Opacity must be between 0 and 100"),
    (dict(size=float("nan")), ValueError, "size: Size expects a number between 1 and 4000"),
    (dict(shape="triangle"), ValueError, "shape: \"triangle\" is not a choice of Shape; expected one of: Circle, Square"),
    (dict(blend="sparkle"), ValueError, "blend: \"sparkle\" is not a choice of Blending Mode"),
    (dict(center=(1, 2, 3)), TypeError, "center: expected a number, a point"),
    (dict(center=7), ValueError, "center: Center expects X,Y"),
    (dict(magnification=(1, 2)), ValueError, "magnification: Magnification expects a number"),
    (dict(resize_layer="maybe"), ValueError, "resize_layer: Resize Layer expects on or off"),
    (dict(center={0: (1, 2)}), TypeError, "center: keys over frames need a vizorel.Loupe"),
]


@pytest.mark.parametrize("settings,error,message", REFUSALS)
def test_bad_settings_are_refused_naming_the_control(settings, error, message):
    with pytest.raises(error) as e:
        vizorel.loupe(np.zeros((8, 8, 3), np.uint8), **settings)
    assert str(e.value).startswith(message), str(e.value)


@pytest.mark.parametrize("image,message", [
    (np.zeros((8, 8, 3), np.int32), "the image has samples of int32; expected uint8, uint16"),
    (np.zeros((8, 8, 3), ">u2"), "the image has samples of >u2"),
    (np.zeros((8, 8), np.uint8), "the image is 8x8; expected height x width x 3 or 4"),
    (np.zeros((8, 8, 2), np.uint8), "the image is 8x8x2"),
    (np.zeros((0, 8, 3), np.uint8), "cannot take a picture of 8x0: frames have 1 to 29999"),
    (np.zeros((1, 30000, 3), np.uint8), "cannot take a picture of 30000x1"),
])
def test_bad_pictures_are_refused(image, message):
    with pytest.raises(ValueError) as e:
        vizorel.loupe(image)
    assert str(e.value).startswith(message), str(e.value)


def test_bad_outputs_are_refused():
    image = np.zeros((8, 8, 3), np.uint8)
    read_only = np.zeros_like(image)
    read_only.flags.writeable = False
    for out, message in [(np.zeros((8, 8, 4), np.uint8), "out is 8x8x4 of uint8; this frame needs 8x8x3 of uint8"),
                         (np.zeros((8, 8, 3), np.float32), "out is 8x8x3 of float32"),
                         (read_only, "out is read-only"),
                         (image[::-1], "out shares memory with the image")]:
        with pytest.raises(ValueError) as e:
            vizorel.loupe(image, out=out)
        assert str(e.value).startswith(message), str(e.value)
    with pytest.raises(TypeError, match="out must be a numpy array"):
        vizorel.loupe(image, out=[[0]])
    with pytest.raises(TypeError, match="unknown setting 'zoom'"):
        vizorel.Loupe().set(zoom=2)


SLOW = dict(size=700, magnification=300, scaling="soft", feather=10, threads=1)


def test_the_interpreter_s_lock_is_let_go_while_rendering():
    """While loupe() and Loupe.render run, Python code runs on another thread. Held, the lock
    would let it in only at the edges of each call, within a switch interval."""
    picture = k.picture(2160, 3840, 3, np.uint8)
    lens = vizorel.Loupe(**SLOW)
    windows = []

    def worker():
        for i in range(4):
            start = time.perf_counter()
            lens.render(picture) if i % 2 else vizorel.loupe(picture, **SLOW)
            windows.append((start, time.perf_counter()))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        ticks = []
        while thread.is_alive():
            ticks.append(time.perf_counter())
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    edge = 0.02
    inside = sum(bisect.bisect_left(ticks, b - edge) - bisect.bisect_right(ticks, a + edge)
                 for a, b in windows if b - a > 2 * edge)
    assert inside > 100, f"only {inside} steps of Python ran in the middle of the renders"


def test_two_threads_render_at_once():
    pictures = [k.picture(540, 960, 4, np.uint16, seed=s) for s in (1, 2)]
    settings = dict(size=200, magnification=250, blend="overlay", feather=10)
    alone = [vizorel.loupe(p, **settings) for p in pictures]
    failures = []

    def worker(i):
        lens = vizorel.Loupe(**settings)
        for _ in range(8):
            out = lens.render(pictures[i]) if i else vizorel.loupe(pictures[i], **settings)
            if not same_bytes(out, alone[i]):
                failures.append(i)

    threads = [threading.Thread(target=worker, args=(i,)) for i in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
