"""The examples of docs/python.md, run as written, each in a folder of its own."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import kvhelpers as k


def example(name):
    with open(os.path.join(k.SOURCE, "docs", "python.md")) as f:
        page = f.read()
    found = re.search(r"<!-- example: %s -->\n```python\n(.*?)```" % name, page, re.S)
    assert found, f"no example {name} in docs/python.md"
    return found[1]


def run(name, folder):
    script = folder / f"example_{name}.py"
    script.write_text(example(name))
    done = subprocess.run([sys.executable, str(script)], cwd=folder, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr


def test_the_opencv_example(tmp_path):
    cv2 = pytest.importorskip("cv2")
    if not os.path.exists("/usr/share/doc/opencv-doc/examples/data/vtest.avi"):
        pytest.skip("the example's clip comes with Debian's opencv-doc, which is not installed")
    run("opencv", tmp_path)
    capture = cv2.VideoCapture(str(tmp_path / "followed.avi"))
    assert int(capture.get(cv2.CAP_PROP_FRAME_COUNT)) == 150
    assert (capture.get(cv2.CAP_PROP_FRAME_WIDTH), capture.get(cv2.CAP_PROP_FRAME_HEIGHT)) == (768, 576)
    keys = json.loads((tmp_path / "follow.json").read_text())["controls"][0]["keys"]
    assert [key["frame"] for key in keys] == list(range(150))


def test_the_scikit_image_example(tmp_path):
    pytest.importorskip("skimage")
    import skimage.io

    run("skimage", tmp_path)
    eye = skimage.io.imread(tmp_path / "chelsea-eye.png")
    nose = skimage.io.imread(tmp_path / "chelsea-nose.png")
    assert eye.shape == nose.shape == (300, 451, 3) and eye.dtype == np.uint8
