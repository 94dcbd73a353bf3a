#!/usr/bin/env python3
"""The vizorel module's speed on 1080p frames, each ratio measured within one run:

1. the module (Loupe.render of a numpy frame into a reused array, conversions included)
   against the engine alone (the same session rendering its own 8-bit frame): the overhead;
2. against OpenCV's remap doing the same lens in Python, as an OpenCV user would write it
   (bench/peers.cpp's peer: copy, remap of the lens box with maps built once, blendLinear
   with the feather), on all threads and on one;
3. two and four Python threads, each with a loupe of its own, against one, in frames per
   second; and OpenCV's remap lens the same way.

The workload is the comparison's (bench/frames.h): a circle in the middle, Size 0.4 x height,
Magnification 200 %, Feather 10, Opacity 100 %, Standard; plus the module's defaults (a 100 px
lens), where the conversions weigh most. Run with the Python the module was built for:
  PYTHONPATH=build/linux/python /usr/bin/python3 bench/python_bench.py [--reps N]
"""

import argparse
import os
import statistics
import threading
import time

import cv2
import numpy as np

import vizorel

WIDTH, HEIGHT = 1920, 1080
PEER = dict(size=HEIGHT * 0.4, magnification=200, feather=10, opacity=100)


def frames(count, channels, dtype=np.uint8):
    """Gradients with noise, different for every frame."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    out = []
    for i in range(count):
        unit = np.dstack([x / WIDTH, y / HEIGHT, 0.5 + 0.5 * np.sin((x + 7 * i) * 0.01)] +
                         ([0.6 + 0.4 * np.cos(y * 0.02)] if channels == 4 else []))
        unit = np.clip(unit + rng.normal(0, 0.03, unit.shape).astype(np.float32), 0, 1)
        if dtype == np.uint8:
            out.append((unit * 255 + 0.5).astype(np.uint8))
        elif dtype == np.uint16:
            out.append((unit * 65535 + 0.5).astype(np.uint16))
        else:
            out.append(unit.astype(dtype))
    return out


class OpenCvLens:
    """bench/peers.cpp's lens in Python: maps and feather weights once, then per frame a copy,
    a remap of the lens box and a blend with the feather as weight."""

    def __init__(self, size, magnification, feather):
        cx, cy = WIDTH / 2 - 0.5, HEIGHT / 2 - 0.5
        band = 2 * feather + 1.5
        outer = size + band / 2
        x0, y0 = max(0, int(np.floor(cx - outer))), max(0, int(np.floor(cy - outer)))
        x1 = min(WIDTH, int(np.ceil(cx + outer)) + 1)
        y1 = min(HEIGHT, int(np.ceil(cy + outer)) + 1)
        self.box = (slice(y0, y1), slice(x0, x1))
        yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
        dx, dy = xx - cx, yy - cy
        scale = 100.0 / magnification
        self.map_x = (cx + dx * scale).astype(np.float32)
        self.map_y = (cy + dy * scale).astype(np.float32)
        t = np.clip((outer - np.hypot(dx, dy)) / band, 0, 1)
        self.weight = ((3 - 2 * t) * t * t).astype(np.float32)
        self.rest = (1 - self.weight).astype(np.float32)

    def render(self, frame, out):
        np.copyto(out, frame)
        patch = cv2.remap(frame, self.map_x, self.map_y, cv2.INTER_LINEAR,
                          borderMode=cv2.BORDER_CONSTANT)
        region = out[self.box]
        region[...] = cv2.blendLinear(patch, region, self.weight, self.rest)
        return out


def median_ms(samples):
    return 1000 * statistics.median(samples)


def overhead(reps, label, settings, channels, dtype=np.uint8, threads=0, reuse=True):
    """Module against engine alone, interleaved, on one session; the module writes into one
    array, or (reuse False) into a new array each frame."""
    picture = frames(1, channels, dtype)[0]
    bgr = channels == 3
    lens = vizorel.Loupe(bgr=bgr, threads=threads, **settings)
    out = lens.render(picture)
    for _ in range(3):
        lens.render(picture, out=out)
    module, engine = [], []
    for _ in range(reps):
        start = time.perf_counter()
        lens.render(picture, out=out if reuse else None)
        module.append(time.perf_counter() - start)
        engine.extend(lens._engine.time_engine_alone(0, 1))
    m, e = median_ms(module), median_ms(engine)
    ratios = [a / b for a, b in zip(module, engine)]
    print(f"| {label} | {e:.2f} | {m:.2f} | {m / e:.3f} | {statistics.median(ratios):.3f} |")
    return m / e


def against_opencv(reps, threads):
    picture = frames(1, 3)[0]
    cv2.setNumThreads(threads if threads else -1)
    peer = OpenCvLens(**{k: PEER[k] for k in ("size", "magnification", "feather")})
    lens = vizorel.Loupe(bgr=True, threads=threads, **PEER)
    ours_out, peer_out = lens.render(picture), np.empty_like(picture)
    for _ in range(3):
        lens.render(picture, out=ours_out)
        peer.render(picture, peer_out)
    ours, theirs = [], []
    for _ in range(reps):
        start = time.perf_counter()
        lens.render(picture, out=ours_out)
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        peer.render(picture, peer_out)
        theirs.append(time.perf_counter() - start)
    o, t = median_ms(ours), median_ms(theirs)
    name = "all threads" if threads == 0 else f"{threads} thread"
    print(f"| {name} | {o:.2f} | {t:.2f} | {o / t:.3f} |")
    cv2.setNumThreads(-1)


def throughput(workers, render_factory, pictures, seconds):
    """Frames a second over all workers, each rendering its own frames for `seconds`."""
    done = [0] * workers
    stop = time.perf_counter() + seconds
    barrier = threading.Barrier(workers)

    def work(i):
        render = render_factory()
        barrier.wait()
        n = 0
        while time.perf_counter() < stop:
            render(pictures[(i + n) % len(pictures)])
            n += 1
        done[i] = n

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done) / (time.perf_counter() - start)


def threads_against_one(seconds):
    pictures = frames(8, 3)

    def module(pixel_threads):
        def make():
            lens = vizorel.Loupe(bgr=True, threads=pixel_threads, **PEER)
            out = np.empty_like(pictures[0])
            return lambda f: lens.render(f, out=out)
        return make

    def opencv():
        peer = OpenCvLens(**{k: PEER[k] for k in ("size", "magnification", "feather")})
        out = np.empty_like(pictures[0])
        return lambda f: peer.render(f, out)

    rows = [("vizorel, pixel passes on all cores", module(0)),
            ("vizorel, one pixel thread per loupe", module(1)),
            ("OpenCV remap lens (its own threads)", opencv)]

    def row(name, factory):
        fps = [throughput(n, factory, pictures, seconds) for n in (1, 2, 4)]
        print(f"| {name} | {fps[0]:.1f} | {fps[1]:.1f} | {fps[2]:.1f} | {fps[1] / fps[0]:.2f} | "
              f"{fps[2] / fps[0]:.2f} |")

    for name, factory in rows:
        row(name, factory)
    cv2.setNumThreads(1)
    row("OpenCV remap lens, one OpenCV thread", opencv)
    cv2.setNumThreads(-1)


def speed_of_one_frame(reps):
    print("\n| 1080p frame | engine alone ms | module ms | ratio of medians | median ratio |")
    print("|---|---|---|---|---|")
    overhead(reps, "BGR uint8 (OpenCV), the comparison's lens", PEER, 3)
    overhead(reps, "BGR uint8, the comparison's lens, a new array each frame", PEER, 3,
             reuse=False)
    overhead(reps, "RGBA uint8, the comparison's lens", PEER, 4)
    overhead(reps, "BGR uint16, the comparison's lens", PEER, 3, np.uint16)
    overhead(reps, "BGR float32, the comparison's lens", PEER, 3, np.float32)
    overhead(reps, "BGR uint8, the defaults (100 px lens)", {}, 3)
    overhead(reps, "BGR uint8, the comparison's lens, 1 thread", PEER, 3, threads=1)
    overhead(reps, "RGBA uint8, the comparison's lens, 1 thread", PEER, 4, threads=1)
    print("\n| 1080p BGR uint8, the comparison's lens | vizorel ms | OpenCV remap lens ms | ratio |")
    print("|---|---|---|---|")
    against_opencv(reps, 0)
    against_opencv(reps, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reps", type=int, default=40)
    parser.add_argument("--seconds", type=float, default=3.0, help="per throughput case")
    parser.add_argument("--threads-only", action="store_true",
                        help="only the threads against one")
    args = parser.parse_args()
    load = os.getloadavg()
    print(f"cores {os.cpu_count()}, load average {load[0]:.1f} {load[1]:.1f} at the start, "
          f"{args.reps} interleaved repetitions")
    if not args.threads_only:
        speed_of_one_frame(args.reps)
    print("\n| 1080p BGR uint8, own frames per thread | 1 thread fps | 2 threads fps | "
          "4 threads fps | 2 / 1 | 4 / 1 |")
    print("|---|---|---|---|---|---|")
    threads_against_one(args.seconds)
    load = os.getloadavg()
    print(f"\nload average {load[0]:.1f} {load[1]:.1f} at the end")


if __name__ == "__main__":
    main()
