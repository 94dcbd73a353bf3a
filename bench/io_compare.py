#!/usr/bin/env python3
"""kvhost render against the tools around it, side by side on the same files: PNG and EXR
sequences and H.264 video against ffmpeg doing the same job without the effect; a PNG
sequence, H.264 and ProRes against ffmpeg running the effect through its frei0r filter on the
same lens; a .webm against a .mp4 of the same clip (time and picture quality); the preview's
frames from request to last byte, the peak memory of a 4K video render, and frames per second
by frame size and thread count. Every repetition runs each pair back to back, in an order that
rotates between repetitions, so a busy moment of the machine slows both sides of a ratio.

usage: io_compare.py --kvhost PATH --plugin PATH [--frei0r DIR] [--work DIR] [--reps N]
                     [--json] [--only NAME ...] [--no-scaling] [--scaling-reps N]

The inputs are made once in the work folder (default build/linux/bench-io) from the demo
picture, panned across a frame so that every frame differs: PNG sequences at 720p, 1080p and 4K
with the picture's soft transparent edge, a half-float EXR sequence, and H.264 + AAC clips.
Prints the ratios against their targets, or the whole result as JSON with --json.
"""
import argparse
import http.client
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEMO = os.path.join(ROOT, "kvhost", "assets", "demo.png")
INPUTS_VERSION = "2"  # change when the inputs below change

SIZES = {"720p": (1280, 720), "1080p": (1920, 1080), "4K": (3840, 2160), "SD": (720, 528)}
PNG_FRAMES = {"720p": 48, "1080p": 100, "4K": 40}
EXR_FRAMES = 50
CLIP_SECONDS = {"1080p": 10, "4K": 4}
RATE = 25
MiB = 1 << 20

# ffmpeg's own transcode with the encoder settings kvhost's video writer uses for .mp4, and
# those of .mov.
X264 = ["-c:v", "libx264", "-crf", "16", "-pix_fmt", "yuv420p"]
PRORES = ["-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"]
# The SD clip of the .webm comparison (Debian's opencv-doc), 11 s of 720x528 with sound.
SD_CLIP = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi"


def ffmpeg(*args):
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args]


def pan_filter(size):
    """The demo picture enlarged by a quarter and panned slowly across the frame."""
    w, h = SIZES[size]
    return ("scale=%d:%d:flags=bicubic,crop=%d:%d:'t*%d':'t*%d'"
            % (w * 5 // 4, h * 5 // 4, w, h, w // 32, h // 36))


def make_inputs(work):
    inputs = os.path.join(work, "inputs")
    stamp = os.path.join(inputs, "version")
    if not (os.path.exists(stamp) and open(stamp).read() == INPUTS_VERSION):
        make_frames(inputs)
    tiny = os.path.join(inputs, "clip_tiny.mp4")
    if not os.path.exists(tiny):
        # The memory the tool has before any frame of its own: a few tiny frames through the
        # same pipes, threads and libraries.
        run(ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "0.2", "-c:v",
                   "libx264", "-pix_fmt", "yuv420p", tiny))
    return inputs


def make_frames(inputs):
    stamp = os.path.join(inputs, "version")
    shutil.rmtree(inputs, ignore_errors=True)
    os.makedirs(inputs)
    log("making the inputs in %s" % inputs)
    for size, frames in PNG_FRAMES.items():
        folder = os.path.join(inputs, "png_" + size)
        os.makedirs(folder)
        run(ffmpeg("-loop", "1", "-framerate", str(RATE), "-i", DEMO, "-vf",
                   pan_filter(size) + ",format=rgba", "-frames:v", str(frames),
                   "-start_number", "1", os.path.join(folder, "s.%04d.png")))
    folder = os.path.join(inputs, "exr_1080p")
    os.makedirs(folder)
    run(ffmpeg("-i", os.path.join(inputs, "png_1080p", "s.%04d.png"), "-frames:v",
               str(EXR_FRAMES), "-compression", "zip16", "-format", "half", "-start_number", "1",
               os.path.join(folder, "e.%04d.exr")))
    for size, seconds in CLIP_SECONDS.items():
        # A little temporal noise, as a camera gives, so that the encoder has real work.
        run(ffmpeg("-loop", "1", "-framerate", str(RATE), "-i", DEMO, "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=48000", "-filter_complex",
                   "[0:v]%s,noise=alls=1:allf=t,format=yuv420p[v]" % pan_filter(size),
                   "-map", "[v]", "-map", "1:a", "-t", str(seconds), "-c:v", "libx264", "-crf",
                   "18", "-c:a", "aac", "-b:a", "128k", os.path.join(inputs, "clip_%s.mp4" % size)))
    open(stamp, "w").write(INPUTS_VERSION)


def log(line):
    print(line, file=sys.stderr, flush=True)


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("io_compare: %s failed: %s" % (" ".join(cmd[:3]), r.stderr.strip()[-400:]))
    return r


def children_cpu():
    """User and system seconds of every child process waited for so far, theirs included."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(cmd, watch_memory=False, env=None, cpu=None):
    """Wall seconds of one run, the peak resident memory of the process itself (not of its
    children) when asked, and its stderr. With a list for `cpu`, appends the CPU seconds the run
    took, every process it started included (ffmpeg's under kvhost)."""
    cpu_before = children_cpu()
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env=env)
    peak = [0]
    done = threading.Event()

    def poll():
        path = "/proc/%d/status" % child.pid
        while not done.is_set():
            try:
                for line in open(path):
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]) * 1024)
            except (OSError, ValueError):
                pass
            done.wait(0.01)

    watcher = threading.Thread(target=poll) if watch_memory else None
    if watcher:
        watcher.start()
    err = child.stderr.read()
    child.wait()
    seconds = time.perf_counter() - start
    done.set()
    if watcher:
        watcher.join()
    if child.returncode != 0:
        sys.exit("io_compare: %s failed: %s" % (" ".join(cmd[:4]), err.strip()[-400:]))
    if cpu is not None:
        cpu.append(children_cpu() - cpu_before)
    return seconds, peak[0], err


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


def lens(size):
    w, h = SIZES[size]
    sets = {"Shape": "Circle", "Center": "%d,%d" % (w // 2, h // 2), "Magnification": "200",
            "Size": str(h * 2 // 5), "Feather": "10", "Opacity": "100"}
    out = []
    for name, value in sets.items():
        out += ["--set", "%s=%s" % (name, value)]
    return out


def frei0r_lens(size):
    """The same lens as the frei0r filter's parameters (docs/frei0r.md): the Center at the
    middle, 200 % (1200 x v below one half), Size 0.4 x height px and Feather 10 px as shares of
    the frame's width, full opacity, Standard, Normal."""
    w, h = SIZES[size]
    return "frei0r=vizorel:circle|0.5|0.5|%.17g|none|%.17g|%.17g|1|standard|normal" % (
        200 / 1200, (h * 2 // 5) / w, 10 / w)


class Pair:
    """kvhost and its peer on one job; each run's seconds, kept per repetition."""

    def __init__(self, name, size, frames, ours, peer, ours_out, peer_out, memory=False,
                 peer_name="ffmpeg", target=0.8, env=None):
        self.name, self.size, self.frames = name, size, frames
        self.peer_name, self.target, self.env = peer_name, target, env
        self.ours, self.peer = ours, peer
        self.ours_out, self.peer_out = ours_out, peer_out
        self.memory = memory
        self.ours_s, self.peer_s, self.peaks = [], [], []
        self.ours_cpu, self.peer_cpu = [], []
        self.flow = ""
        self.ours_bytes = self.peer_bytes = 0

    def clear(self):
        for out in (self.ours_out, self.peer_out):
            if out.endswith("/"):
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
            elif os.path.exists(out):
                os.remove(out)

    def run(self, ours_first):
        for side in ((0, 1) if ours_first else (1, 0)):
            self.clear()
            if side == 0:
                seconds, peak, err = timed(self.ours, watch_memory=self.memory, env=self.env,
                                           cpu=self.ours_cpu)
                self.ours_s.append(seconds)
                self.peaks.append(peak)
                m = re.search(r"(at most \d+ of \d+ frames in flight[^\n]*)", err)
                if m:
                    self.flow = m.group(1)
                self.ours_bytes = self.size_of(self.ours_out)
            else:
                self.peer_s.append(timed(self.peer, env=self.env, cpu=self.peer_cpu)[0])
                self.peer_bytes = self.size_of(self.peer_out)

    @staticmethod
    def size_of(out):
        return folder_bytes(out) if out.endswith("/") else os.path.getsize(out)


def median_ratio(pair):
    """kvhost's frames per second over the peer's: the ratio of the medians, and the median of
    the per-repetition ratios."""
    value = statistics.median(pair.peer_s) / statistics.median(pair.ours_s)
    per_rep = statistics.median(p / o for p, o in zip(pair.peer_s, pair.ours_s))
    return value, per_rep


def picture_quality(path, reference):
    """SSIM (in dB, as ffmpeg gives it) and PSNR of a video's frames against a reference's,
    frame by frame in order, both as 4:2:0."""
    graph = ("[0:v]setpts=N/FRAME_RATE/TB,format=yuv420p,split[a][c];"
             "[1:v]setpts=N/FRAME_RATE/TB,format=yuv420p,split[b][d];[a][b]ssim;[c][d]psnr")
    r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-i", reference,
                        "-lavfi", graph, "-f", "null", "-"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    ssim = re.search(r"SSIM .*All:[0-9.]+ \(([0-9.]+)\)", r.stderr)
    psnr = re.search(r"PSNR .*average:([0-9.]+)", r.stderr)
    if not ssim or not psnr:
        sys.exit("io_compare: cannot compare %s with %s: %s" % (path, reference, r.stderr[-400:]))
    return float(ssim.group(1)), float(psnr.group(1))


def frames_in_flight(flow_line):
    m = re.search(r"of (\d+) frames in flight", flow_line)
    return int(m.group(1)) if m else 0


# ---- the preview ----------------------------------------------------------------------------

class Preview:
    """A real `kvhost serve` on a free loopback port, asked for frames as the page asks."""

    def __init__(self, kvhost, plugin, image):
        self.child = subprocess.Popen([kvhost, "serve", plugin, "-i", image, "--port", "0"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.child.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.child.kill()
            sys.exit("io_compare: kvhost serve did not start: %s %s"
                     % (line, self.child.stderr.read()))
        self.port = int(m.group(1))
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def request(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        response = self.conn.getresponse()
        data = response.read()
        if response.status != 200:
            sys.exit("io_compare: %s %s: %d %s" % (method, path, response.status, data[:200]))
        return data

    def set(self, name, value):
        self.request("POST", "/api/control", json.dumps({"name": name, "value": value}),
                     {"Content-Type": "application/json"})

    def upload(self, path):
        self.request("POST", "/api/image", open(path, "rb").read(),
                     {"Content-Type": "application/octet-stream", "X-File-Name": "frame.png"})

    def frame_ms(self, scale):
        start = time.perf_counter()
        data = self.request("GET", "/api/frame?scale=%d" % scale)
        return (time.perf_counter() - start) * 1000.0, len(data)

    def stop(self):
        self.conn.close()
        self.child.terminate()
        self.child.wait()


def drag_scale(width, height):
    """The scale the page asks for while the lens is dragged (kvhost/serve/assets/app.js)."""
    pixels = width * height
    return 8 if pixels > 8e6 else 4 if pixels > 2e6 else 2


def measure_preview(kvhost, plugin, inputs, count):
    first = {s: os.path.join(inputs, "png_" + s, "s.0001.png") for s in ("1080p", "4K")}
    preview = Preview(kvhost, plugin, first["1080p"])
    results = {}
    try:
        for size in ("1080p", "4K"):
            if size != "1080p":
                preview.upload(first[size])
            w, h = SIZES[size]
            for name, value in (("Size", str(h * 2 // 5)), ("Magnification", "200")):
                preview.set(name, value)
            full, drag, full_bytes, drag_bytes = [], [], 0, 0
            for i in range(count + 2):  # two to warm up
                # Each frame after a move of the lens, so that every one is rendered anew.
                preview.set("Center", "%d,%d" % (w // 3 + i * 7, h // 2 + i * 3))
                ms, drag_bytes = preview.frame_ms(drag_scale(w, h))
                if i >= 2:
                    drag.append(ms)
                preview.set("Center", "%d,%d" % (w // 3 + i * 7 + 1, h // 2 + i * 3))
                ms, full_bytes = preview.frame_ms(1)
                if i >= 2:
                    full.append(ms)
            results[size] = {"full_ms": full, "drag_ms": drag, "full_bytes": full_bytes,
                             "drag_bytes": drag_bytes, "drag_scale": drag_scale(w, h)}
    finally:
        preview.stop()
    return results


# ---- main -----------------------------------------------------------------------------------

def machine():
    model = platform.processor() or platform.machine()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return "%s, %d hardware threads" % (model, os.cpu_count())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kvhost", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--frei0r", help="folder of the frei0r filter (default: frei0r/ beside the "
                                      "plug-in)")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "linux", "bench-io"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--scaling-reps", type=int, default=3)
    ap.add_argument("--preview-frames", type=int, default=15)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--no-scaling", action="store_true")
    ap.add_argument("--only", nargs="*", default=[])
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    frei0r = a.frei0r or os.path.join(os.path.dirname(os.path.abspath(a.plugin)), "frei0r")
    frei0r_env = dict(os.environ, FREI0R_PATH=frei0r)
    inputs = make_inputs(a.work)
    out = os.path.join(a.work, "out")
    kv = [a.kvhost, "render", a.plugin]

    def wanted(name):
        return not a.only or any(part in name for part in a.only)

    pairs = []
    for size in ("1080p", "4K"):
        src = os.path.join(inputs, "png_" + size, "s.%04d.png")
        o, p = os.path.join(out, "png_ours_" + size) + "/", os.path.join(out, "png_peer_" + size) + "/"
        pairs.append(Pair("png sequence", size, PNG_FRAMES[size],
                          kv + ["-i", src, "-o", o + "o.%04d.png"] + lens(size),
                          ffmpeg("-i", src, p + "o.%04d.png"), o, p))
    src = os.path.join(inputs, "exr_1080p", "e.%04d.exr")
    o, p = os.path.join(out, "exr_ours") + "/", os.path.join(out, "exr_peer") + "/"
    pairs.append(Pair("half exr sequence", "1080p", EXR_FRAMES,
                      kv + ["-i", src, "-o", o + "o.%04d.exr"] + lens("1080p"),
                      ffmpeg("-i", src, "-compression", "zip16", "-format", "half",
                             p + "o.%04d.exr"), o, p))
    for size, seconds in CLIP_SECONDS.items():
        src = os.path.join(inputs, "clip_%s.mp4" % size)
        o, p = os.path.join(out, "ours_%s.mp4" % size), os.path.join(out, "peer_%s.mp4" % size)
        pairs.append(Pair("h264 video", size, seconds * RATE,
                          kv + ["-i", src, "-o", o] + lens(size),
                          ffmpeg("-i", src, "-map", "0:v:0", "-map", "0:a?", *X264, "-c:a",
                                 "copy", p), o, p, memory=(size == "4K"), target=0.75))
    # The same lens through ffmpeg and the effect's frei0r filter: the same job in one process.
    if os.path.exists(os.path.join(frei0r, "vizorel.so")):
        size = "1080p"
        src = os.path.join(inputs, "png_" + size, "s.%04d.png")
        o, p = os.path.join(out, "f0r_ours_png") + "/", os.path.join(out, "f0r_peer_png") + "/"
        pairs.append(Pair("png sequence, frei0r", size, PNG_FRAMES[size],
                          kv + ["-i", src, "-o", o + "o.%04d.png"] + lens(size),
                          ffmpeg("-i", src, "-vf", frei0r_lens(size), p + "o.%04d.png"), o, p,
                          peer_name="ffmpeg + frei0r", target=1.0, env=frei0r_env))
        src = os.path.join(inputs, "clip_%s.mp4" % size)
        for name, ext, codec in (("h264 video, frei0r", "mp4", X264),
                                 ("prores video, frei0r", "mov", PRORES)):
            o = os.path.join(out, "f0r_ours.%s" % ext)
            p = os.path.join(out, "f0r_peer.%s" % ext)
            pairs.append(Pair(name, size, CLIP_SECONDS[size] * RATE,
                              kv + ["-i", src, "-o", o] + lens(size),
                              ffmpeg("-i", src, "-map", "0:v:0", "-map", "0:a?", "-vf",
                                     frei0r_lens(size), *codec, "-c:a", "copy", p), o, p,
                              peer_name="ffmpeg + frei0r", target=1.0, env=frei0r_env))
    else:
        log("io_compare: no frei0r filter in %s; its comparisons are left out" % frei0r)
    # A .webm against a .mp4 of the same clip, both kvhost's: the time of one over the other.
    webm = None
    if os.path.exists(SD_CLIP):
        o, p = os.path.join(out, "sd_ours.webm"), os.path.join(out, "sd_ours.mp4")
        webm = Pair("webm against mp4", "SD", 270, kv + ["-i", SD_CLIP, "-o", o] + lens("SD"),
                    kv + ["-i", SD_CLIP, "-o", p] + lens("SD"), o, p, peer_name="mp4")
        webm.time_ratio = True
        pairs.append(webm)
    # The ceiling of any tool that takes its frames through ffmpeg's pipes: ffmpeg decoding into
    # an argb pipe and ffmpeg encoding from one, with nothing between them.
    src = os.path.join(inputs, "clip_1080p.mp4")
    o, p = os.path.join(out, "pipes_1080p.mp4"), os.path.join(out, "peer_pipes_1080p.mp4")
    decode = " ".join(ffmpeg("-i", src, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "argb",
                             "-avioflags", "direct", "pipe:1"))
    encode = " ".join(ffmpeg("-f", "rawvideo", "-pix_fmt", "argb", "-s", "1920x1080",
                             "-framerate", str(RATE), "-i", "pipe:0", "-i", src, "-map", "0:v:0",
                             "-map", "1:a?", "-c:a", "copy", "-shortest", *X264, o))
    ceiling = Pair("argb pipes, no effect", "1080p", CLIP_SECONDS["1080p"] * RATE,
                   ["bash", "-c", "set -o pipefail; %s | %s" % (decode, encode)],
                   ffmpeg("-i", src, "-map", "0:v:0", "-map", "0:a?", *X264, "-c:a", "copy", p),
                   o, p)
    ceiling.informative = True
    pairs.append(ceiling)
    pairs = [pr for pr in pairs if wanted("%s %s" % (pr.name, pr.size))]
    os.makedirs(out, exist_ok=True)

    # Two warm-up rounds fill the page cache and the dynamic loader's; they are not counted.
    for warm in range(2 if a.reps > 1 else 0):
        for pr in pairs:
            pr.run(True)
            pr.ours_s.clear(), pr.peer_s.clear(), pr.peaks.clear()
            pr.ours_cpu.clear(), pr.peer_cpu.clear()
    for rep in range(a.reps):
        log("repetition %d of %d" % (rep + 1, a.reps))
        shift = rep % max(1, len(pairs))
        for pr in pairs[shift:] + pairs[:shift]:
            pr.run(ours_first=(rep % 2 == 0))

    ratios, cases = [], []
    for pr in pairs:
        value, per_rep = median_ratio(pr)
        if getattr(pr, "informative", False):
            ratios.append({"name": "h264 video 1080p through two ffmpeg processes and argb pipes, "
                                   "no effect, fps / ffmpeg fps (what pipes allow)",
                           "value": value, "per_rep_median": per_rep, "op": "", "target": 0.0,
                           "met": True})
            cases.append({"name": "ffmpeg | ffmpeg, argb pipes", "size": pr.size,
                          "frames": pr.frames, "median_s": statistics.median(pr.ours_s),
                          "cpu_s": statistics.median(pr.ours_cpu) if pr.ours_cpu else 0.0,
                          "min_s": min(pr.ours_s), "max_s": max(pr.ours_s),
                          "fps": pr.frames / statistics.median(pr.ours_s), "bytes": 0,
                          "flow": ""})
            continue
        if getattr(pr, "time_ratio", False):
            value, per_rep = 1 / value, statistics.median(o / p for o, p in zip(pr.ours_s,
                                                                                 pr.peer_s))
            ratios.append({"name": "SD clip, kvhost render: .webm seconds / .mp4 seconds",
                           "value": value, "per_rep_median": per_rep, "op": "<=", "target": 2.0,
                           "met": value <= 2.0})
        else:
            label = "%s %s: kvhost fps / %s fps" % (pr.name, pr.size, pr.peer_name)
            ratios.append({"name": label, "value": value, "per_rep_median": per_rep, "op": ">=",
                           "target": pr.target, "met": value >= pr.target})
        if pr.name == "png sequence":
            size_ratio = pr.ours_bytes / pr.peer_bytes
            ratios.append({"name": "%s %s: kvhost bytes / ffmpeg bytes" % (pr.name, pr.size),
                           "value": size_ratio, "per_rep_median": size_ratio, "op": "<=",
                           "target": 1.15, "met": size_ratio <= 1.15})
        sides = (("kvhost .webm", pr.ours_s), ("kvhost .mp4", pr.peer_s)) if getattr(
            pr, "time_ratio", False) else (("kvhost", pr.ours_s), (pr.peer_name, pr.peer_s))
        for who, secs in sides:
            cpu = pr.ours_cpu if secs is pr.ours_s else pr.peer_cpu
            cases.append({"name": "%s %s" % (who, pr.name), "size": pr.size,
                          "frames": pr.frames, "median_s": statistics.median(secs),
                          "cpu_s": statistics.median(cpu) if cpu else 0.0,
                          "min_s": min(secs), "max_s": max(secs),
                          "fps": pr.frames / statistics.median(secs),
                          "bytes": pr.ours_bytes if secs is pr.ours_s else pr.peer_bytes,
                          "flow": pr.flow if secs is pr.ours_s else ""})
        if pr.memory:
            # As vizorel_peak_memory counts it: what the job adds to the loaded tool, whose
            # libraries alone (OpenImageIO and all it links) take over 100 MB.
            w, h = SIZES[pr.size]
            flight = frames_in_flight(pr.flow)
            budget = flight * w * h * 4 + 64 * MiB
            tiny = os.path.join(inputs, "clip_tiny.mp4")
            base = statistics.median(
                timed(kv + ["-i", tiny, "-o", os.path.join(out, "tiny.mp4")],
                      watch_memory=True)[1] for _ in range(3))
            peak = max(pr.peaks)
            ratios.append({"name": "peak memory, %s video render above the tool's own / "
                                   "(%d frames in flight x frame + 64 MiB)" % (pr.size, flight),
                           "value": (peak - base) / budget, "per_rep_median": (peak - base) / budget,
                           "op": "<=", "target": 1.0, "met": peak - base <= budget,
                           "peak_bytes": peak, "tool_bytes": base, "budget_bytes": budget})

    if webm is not None and webm in pairs:
        # Picture quality of both against a lossless render of the same lens (FFV1).
        lossless = os.path.join(out, "sd_lossless.mkv")
        run(kv + ["-i", SD_CLIP, "-o", lossless, "--codec", "ffv1"] + lens("SD"))
        run(webm.ours)
        run(webm.peer)
        for label, path in ((".webm", webm.ours_out), (".mp4", webm.peer_out)):
            ssim_db, psnr = picture_quality(path, lossless)
            ratios.append({"name": "SD clip %s against the lossless render: SSIM dB" % label,
                           "value": ssim_db, "per_rep_median": ssim_db, "op": "", "target": 0,
                           "met": True})
            ratios.append({"name": "SD clip %s against the lossless render: PSNR dB" % label,
                           "value": psnr, "per_rep_median": psnr, "op": "", "target": 0,
                           "met": True})

    preview = {}
    if wanted("preview"):
        log("the preview")
        preview = measure_preview(a.kvhost, a.plugin, inputs, a.preview_frames)
        targets = {("1080p", "full"): 40.0, ("1080p", "drag"): 16.0, ("4K", "full"): 120.0}
        for (size, kind), target in targets.items():
            ms = statistics.median(preview[size][kind + "_ms"])
            ratios.append({"name": "preview %s %s frame, request to last byte, ms%s"
                                   % (size, "full-resolution" if kind == "full" else
                                      "drag (1/%d)" % preview[size]["drag_scale"],
                                      ""),
                           "value": ms, "per_rep_median": ms, "op": "<=", "target": target,
                           "met": ms <= target})

    scaling = []
    if not a.no_scaling and wanted("scaling"):
        log("frames per second by size and threads")
        scaling = measure_scaling(kv, inputs, out, a.scaling_reps)

    result = {"machine": machine(), "date": time.strftime("%Y-%m-%d %H:%M"),
              "repetitions": a.reps, "load_before": os.getloadavg()[0], "cases": cases,
              "ratios": ratios, "preview": preview, "scaling": scaling}
    if a.json:
        json.dump(result, sys.stdout, indent=1)
        print()
        return
    print_result(result)


def measure_scaling(kv, inputs, out, reps):
    """kvhost's PNG sequence render and ffmpeg's PNG to PNG at each size and thread count."""
    counts = [1, 2, 4, 8, os.cpu_count()]
    frames = {"720p": 48, "1080p": 48, "4K": 16}
    runs = []
    for size, n in frames.items():
        src = os.path.join(inputs, "png_" + size, "s.%04d.png")
        for t in counts:
            o = os.path.join(out, "scale_ours") + "/"
            p = os.path.join(out, "scale_peer") + "/"
            pair = Pair("png sequence", size, n,
                        kv + ["-i", src, "-o", o + "o.%04d.png", "--frames", "1-%d" % n,
                              "--threads", str(t)] + lens(size),
                        ffmpeg("-threads", str(t), "-i", src, "-frames:v", str(n), "-threads",
                               str(t), "-filter_threads", str(t), p + "o.%04d.png"), o, p)
            pair.threads = t
            runs.append(pair)
    for rep in range(reps):
        log("scaling repetition %d of %d" % (rep + 1, reps))
        shift = rep % len(runs)
        for pr in runs[shift:] + runs[:shift]:
            pr.run(ours_first=(rep % 2 == 0))
    return [{"size": pr.size, "threads": pr.threads, "frames": pr.frames,
             "kvhost_fps": pr.frames / statistics.median(pr.ours_s),
             "ffmpeg_fps": pr.frames / statistics.median(pr.peer_s)} for pr in runs]


def print_result(r):
    print("%s; %s; %d interleaved repetitions\n" % (r["machine"], r["date"], r["repetitions"]))
    print("%-40s %-6s %7s %9s %9s %9s %9s  %s" % ("case", "size", "frames", "median s",
                                                    "min s", "CPU s", "fps", "kvhost's flow"))
    for c in r["cases"]:
        print("%-40s %-6s %7d %9.3f %9.3f %9.2f %9.1f  %s" % (
            c["name"], c["size"], c["frames"], c["median_s"], c["min_s"], c.get("cpu_s", 0),
            c["fps"], c["flow"]))
    for size, p in r["preview"].items():
        print("preview %-6s full %.1f ms (%d bytes), drag 1/%d %.1f ms (%d bytes)"
              % (size, statistics.median(p["full_ms"]), p["full_bytes"], p["drag_scale"],
                 statistics.median(p["drag_ms"]), p["drag_bytes"]))
    if r["scaling"]:
        print("\nframes per second, PNG sequence -> PNG sequence (kvhost / ffmpeg)")
        counts = sorted({s["threads"] for s in r["scaling"]})
        print("%-6s " % "size" + " ".join("%13s" % ("%d thread%s" % (t, "" if t == 1 else "s"))
                                          for t in counts))
        for size in SIZES:
            row = [s for s in r["scaling"] if s["size"] == size]
            if row:
                print("%-6s " % size + " ".join("%6.1f /%6.1f" % (s["kvhost_fps"], s["ffmpeg_fps"])
                                                for s in row))
    print("\n%-80s %8s %8s %9s" % ("ratio", "medians", "per rep", "target"))
    for x in r["ratios"]:
        if not x["op"]:
            print("%-80s %8.3f %8.3f  (no target)" % (x["name"], x["value"], x["per_rep_median"]))
            continue
        print("%-80s %8.3f %8.3f %3s %5.2f  %s" % (x["name"], x["value"], x["per_rep_median"],
                                                   x["op"], x["target"],
                                                   "met" if x["met"] else "MISSED"))


if __name__ == "__main__":
    main()
