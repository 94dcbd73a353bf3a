"""vizorel.Loupe over a clip: keys given in Python, a preset with keys, a track from
`kvhost track`, each against `kvhost render` of the same setup on the same frames."""

import os

import numpy as np
import pytest

import kvhelpers as k
import vizorel

COUNT = 10


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clip")
    frames = k.moving_patch(COUNT)
    return frames, k.write_frames(str(folder), frames), folder


def rendered_by_kvhost(clip, folder, *args):
    _, sequence, _ = clip
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "out.%04d.png")
    k.render("-i", sequence, "-o", out, *args)
    return [k.read_image(out % i) for i in range(COUNT)]


def rendered_by(lens, frames, bgr=False):
    buffer = None
    results = []
    for i, f in enumerate(frames):
        buffer = lens.render(f[:, :, ::-1] if bgr else f, i, out=buffer)
        results.append(buffer[:, :, ::-1].copy() if bgr else buffer.copy())
    return results


def assert_same_frames(got, expected):
    for i, (a, b) in enumerate(zip(got, expected)):
        assert a.shape == b.shape and np.array_equal(a, b), f"frame {i} differs"


KEYS = ["Center@0~in=20,30", "Center@9=140,100", "Magnification@0=150",
        "Magnification@9=400", "Blending Mode@5=Difference", "Scaling=Soft", "Size=18"]


def test_keys_in_python_follow_the_engine(clip):
    frames, _, folder = clip
    lens = vizorel.Loupe(center={0: (20, 30), 9: (140, 100)}, magnification={0: 150, 9: 400},
                         blend={5: "difference"}, scaling="soft", size=18, ease="inout")
    expected = rendered_by_kvhost(clip, folder / "python-keys", "--ease", "inout",
                                  *[a for s in KEYS for a in ("--set", s.replace("~in", ""))])
    assert_same_frames(rendered_by(lens, frames), expected)


def test_a_keyed_preset_gives_kvhost_s_frames_and_settings_override_it(clip, tmp_path):
    frames, _, folder = clip
    preset = str(tmp_path / "keyed.json")
    k.kvhost("render", k.PLUGIN, *[a for s in KEYS for a in ("--set", s)], "--ease", "in",
             "--save-preset", preset)
    expected = rendered_by_kvhost(clip, folder / "preset", "--preset", preset,
                                  "--set", "Opacity=60")
    lens = vizorel.Loupe.from_preset(preset, opacity=60, bgr=True, threads=2)
    assert lens.threads == 2
    assert_same_frames(rendered_by(lens, frames, bgr=True), expected)
    # Saved again, the setup renders the same frames through kvhost.
    saved = str(tmp_path / "saved.json")
    lens.save_preset(saved)
    assert_same_frames(rendered_by_kvhost(clip, folder / "saved", "--preset", saved), expected)


def test_a_track_from_kvhost_track_is_followed(clip, tmp_path):
    frames, sequence, folder = clip
    base = str(tmp_path / "base.json")
    follow = str(tmp_path / "follow.json")
    k.kvhost("render", k.PLUGIN, "--set", "Size=14", "--set", "Magnification=300",
             "--save-preset", base)
    k.kvhost("track", sequence, "--at", "0", "--point", "40,50", "--box", "32x24",
             "--preset", base, "-o", follow, "--quiet")
    expected = rendered_by_kvhost(clip, folder / "track", "--preset", follow)
    assert_same_frames(rendered_by(vizorel.Loupe.from_preset(follow), frames), expected)


def test_preset_refusals(tmp_path):
    with pytest.raises(FileNotFoundError):
        vizorel.Loupe.from_preset(tmp_path / "missing.json")
    bad = tmp_path / "bad.json"
    bad.write_text('{"kvhostPreset": 1, "controls": [{"name": "Size", "value": "9000"}]}')
    with pytest.raises(ValueError, match="Size must be between 1 and 4000"):
        vizorel.Loupe.from_preset(bad)
    with pytest.raises(ValueError, match="unknown ease"):
        vizorel.Loupe(ease="bouncy")
    with pytest.raises(ValueError, match="frame must be a whole number from 0"):
        vizorel.Loupe(size={-1: 10})
    with pytest.raises(OSError):
        vizorel.Loupe().save_preset(tmp_path / "no such folder" / "setup.json")
