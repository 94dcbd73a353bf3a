"""vizorel.track(): the tracker of `kvhost track` on a clip's path and on frames in memory, its
files against the command's, the keys followed by a Loupe, a loss, and the refusals."""


import numpy as np
import pytest

import kvhelpers as k
import vizorel

COUNT = 12


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clip")
    frames = k.moving_patch(COUNT)
    return frames, k.write_frames(str(folder), frames)


def test_the_files_are_kvhost_track_s_and_the_keys_follow_the_card(clip, tmp_path):
    frames, sequence = clip
    base = str(tmp_path / "base.json")
    k.kvhost("render", k.PLUGIN, "--set", "Size=14", "--set", "Opacity=70", "--save-preset", base)
    options = ["--at", "4", "--point", "52,54", "--box", "32x24", "--smooth", "3",
               "--offset", "0,-2", "--preset", base]
    k.kvhost("track", sequence, *options, "-o", str(tmp_path / "cli.json"),
             "--csv", str(tmp_path / "cli.csv"), "--quiet")
    keys = vizorel.track(sequence, at=4, point=(52, 54), box=(32, 24), smooth=3,
                         offset=(0, -2), preset=base, save_preset=tmp_path / "py.json",
                         csv=tmp_path / "py.csv")
    assert (tmp_path / "py.json").read_bytes() == (tmp_path / "cli.json").read_bytes()
    assert (tmp_path / "py.csv").read_bytes() == (tmp_path / "cli.csv").read_bytes()
    assert [key.frame for key in keys] == list(range(COUNT))
    assert (keys.width, keys.height, keys.lost_forwards, keys.lost_backwards) == (160, 120, None, None)
    for key in keys:
        assert abs(key.x - (40 + 3 * key.frame)) < 1 and abs(key.y - (50 + key.frame) + 2) < 1
    # The keys as returned are the preset's: followed by a Loupe they give its frames.
    from_keys = vizorel.Loupe(center=keys, size=14, opacity=70)
    from_file = vizorel.Loupe.from_preset(tmp_path / "py.json")
    for i, f in enumerate(frames):
        assert np.array_equal(from_keys.render(f, i), from_file.render(f, i)), f"frame {i}"


def test_frames_in_memory_track_as_their_files(clip):
    frames, sequence = clip
    expected = vizorel.track(sequence, at=0, point=(40, 50), box=(32, 24))
    given = {
        "RGB uint8": (frames, False),
        "BGR uint8, bgr=True": ([f[:, :, ::-1] for f in frames], True),
        "RGBA uint16": ([np.dstack([f, np.full(f.shape[:2], 255, np.uint8)]).astype(np.uint16) * 257
                         for f in frames], False),
        "float32, from a generator": ((f.astype(np.float32) / 255 for f in frames), False),
    }
    for name, (source, bgr) in given.items():
        assert vizorel.track(source, at=0, point=(40, 50), box=(32, 24), bgr=bgr) == expected, name


def test_a_lost_target_ends_the_track_unless_held(clip):
    frames, _ = clip
    # From frame 6 the picture is a plain grey: another shot, where the track ends; tracked
    # across it, the target is lost there.
    hidden = [f if i < 6 else frames[0] * 0 + 90 for i, f in enumerate(frames)]
    cut = vizorel.track(hidden, at=0, point=(40, 50), box=(32, 24))
    assert (cut.cut_forwards, cut.lost_forwards, cut[-1].frame) == (6, None, 5)
    keys = vizorel.track(hidden, at=0, point=(40, 50), box=(32, 24), across_cuts=True)
    assert keys.lost_forwards == 6 and keys[-1].frame == 5
    held = vizorel.track(hidden, at=0, point=(40, 50), box=(32, 24), hold=True, across_cuts=True)
    assert len(held) == COUNT and held[6].held and held[6][1:3] == held[5][1:3]


@pytest.mark.parametrize("arguments,error,message", [
    (dict(point=(500, 50)), ValueError, "the point 500,50 is outside the 160x120 frame"),
    (dict(box=(4, 4)), ValueError, "the box must be at least 8x8 pixels"),
    (dict(box=(200, 20)), ValueError, "the box 200x20 is larger than the 160x120 frame"),
    (dict(at=40), ValueError, "frame 40 is past the last frame, 11"),
    (dict(at=-1), TypeError, "at: expected a frame number from 0"),
    (dict(point=(1,)), TypeError, "point: expected a pair of numbers"),
    (dict(box=(8.5, 9)), TypeError, "box: expected a pair of whole numbers"),
    (dict(frames=(5, 2)), ValueError, "frames: expected (first, last)"),
    (dict(min_confidence=2), ValueError, "min_confidence: expected 0 to 1"),
    (dict(smooth=0), ValueError, "smooth must be 1 to 1001 frames"),
])
def test_refusals(clip, arguments, error, message):
    _, sequence = clip
    settings = dict(at=0, point=(40, 50))
    settings.update(arguments)
    with pytest.raises(error) as e:
        vizorel.track(sequence, **settings)
    assert str(e.value).startswith(message), str(e.value)


def test_a_missing_clip_is_refused(tmp_path):
    with pytest.raises(ValueError, match="missing"):
        vizorel.track(str(tmp_path / "missing.mp4"), at=0, point=(1, 1))
    with pytest.raises(ValueError, match="no frames to track"):
        vizorel.track([], at=0, point=(1, 1))
