"""The documented install, `cmake --install build/linux --component python`, into a scratch
root (DESTDIR): the package lands in the interpreter's site folder and imports from there
alone, with the build's own Vizorel.kvx."""

import os
import subprocess
import sys
import sysconfig

import kvhelpers as k


def test_the_installed_package_imports_and_renders(tmp_path):
    root = tmp_path / "root"
    env = dict(os.environ, DESTDIR=str(root))
    done = subprocess.run([os.environ["CMAKE"], "--install", k.BUILD, "--component", "python"],
                          env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    site = str(root) + sysconfig.get_path("platlib")
    package = os.path.join(site, "vizorel")
    with open(os.path.join(package, "Vizorel.kvx"), "rb") as a, open(k.PLUGIN, "rb") as b:
        assert a.read() == b.read()
    check = ("import numpy, vizorel; "
             "print(vizorel.__file__); "
             "print(vizorel.loupe(numpy.zeros((9, 9, 3), numpy.uint8), size=3).shape)")
    env = {k_: v for k_, v in os.environ.items() if k_ != "PYTHONPATH"}
    env["PYTHONPATH"] = site
    done = subprocess.run([sys.executable, "-c", check], cwd=tmp_path, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [os.path.join(package, "__init__.py"), "(9, 9, 3)"]
