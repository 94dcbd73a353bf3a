#!/usr/bin/env python3
# Writes the seed corpora of fuzz/corpus (committed; run again only to change them). The
# registration seeds are tests/support/plugin_files.h's minimal PE and ELF, written by the same layout.
import struct, zlib, os
d = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus') + '/'
F = 65536

# FilterMain: threads, failing service, fail-at, fail result, no-broker bit, layer w, h, fill,
# then steps: command byte, four downsample words, origin, ten control values, output w, h.
def step(op, vals, ow=16, oh=12):
    b = bytes([op]) + struct.pack('<iIiI', 1, 1, 1, 1) + struct.pack('<bb', 0, 0)
    for x, y in vals:
        b += struct.pack('<ii', x, y)
    return b + bytes([ow, oh])

ctl = [(1, 0), (8 * F, 6 * F), (200 * F, 0), (1, 0), (5 * F, 0), (2 * F, 0), (100 * F, 0), (1, 0), (2, 0), (0, 0)]
mul = list(ctl); mul[8] = (5, 0)
scatter = list(ctl); scatter[7] = (3, 0)
head = lambda t, s, k, r, nb: bytes([t, s, k]) + struct.pack('<i', r) + bytes([nb, 15, 11, 7])
open(d + 'filter_main/frame_normal', 'wb').write(
    head(0, 0, 0, 0, 0) + step(1, ctl) + step(4, ctl) + step(10, ctl) + step(11, ctl) + step(3, ctl))
open(d + 'filter_main/frame_multiply_failing', 'wb').write(
    head(1, 9, 1, 77, 0) + step(1, mul) + step(11, mul) + step(13, mul) + step(3, mul))
open(d + 'filter_main/scatter_no_broker', 'wb').write(
    head(2, 0, 0, 0, 1) + step(1, scatter) + step(14, scatter) + step(0, scatter) + step(11, scatter) + step(3, scatter))

# SampleSoft: width, height, padding, bottom-up, then (x, y, null-image byte) triples.
ss = bytes([5, 4, 1, 0])
for x, y in [(1.5, 2.25), (-0.25, -1.0), (4.99, 3.5), (1e300, -1e300), (float('nan'), 0.0), (float('inf'), 1.0)]:
    ss += struct.pack('<dd', x, y) + bytes([0])
open(d + 'soft_sampler/mixed', 'wb').write(ss)
open(d + 'soft_sampler/bottom_up', 'wb').write(bytes([3, 3, 0, 1]) + struct.pack('<dd', 1.0, 1.0) + bytes([0]))

# Images: the first byte picks the extension (0 png, 3 bmp, 5 ppm).
def png(w, h, rgba):
    raw = b''.join(b'\0' + bytes(rgba) * w for _ in range(h))
    chunk = lambda t, b: struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
open(d + 'image_reader/rgba.png', 'wb').write(bytes([0]) + png(3, 2, [200, 10, 20, 128]))
open(d + 'image_reader/grey.ppm', 'wb').write(bytes([5]) + b'P6\n2 2\n255\n' + bytes(range(12)))
px = bytes([0, 0, 255, 0, 255, 0, 0, 0]) + bytes([255, 0, 0, 255, 255, 255, 0, 0])
bmp = (b'BM' + struct.pack('<IHHI', 54 + len(px), 0, 0, 54) +
       struct.pack('<iiiHHIIiiII', 40, 2, 2, 1, 24, 0, len(px), 2835, 2835, 0, 0) + px)
open(d + 'image_reader/small.bmp', 'wb').write(bytes([3]) + bmp)
# DPX, 10-bit RGB filled three samples to a word, big-endian, its data after a 2048-byte header.
dpx = bytearray(2048)
dpx[0:8] = b'SDPX' + struct.pack('>I', 2048)
dpx[8:12] = b'V2.0'
dpx[770:780] = struct.pack('>HII', 1, 4, 2)
dpx[800:812] = bytes([50, 0, 0, 10]) + struct.pack('>HHI', 1, 0, 2048)
words = b''.join(struct.pack('>I', (i * 97 << 22) | (i * 31 << 12) | (i * 7 << 2)) for i in range(8))
open(d + 'image_reader/filled10.dpx', 'wb').write(bytes([2]) + bytes(dpx) + words)

# The other formats, small, written by OpenImageIO's own tool; an extension byte with bit 3
# set reads the file from memory as an upload does.
import subprocess, tempfile
ext_byte = {'png': 0, 'jpg': 1, 'tif': 2, 'bmp': 3, 'exr': 4, 'ppm': 5, 'tga': 6, 'gif': 7}
seeds = [('progressive.jpg', ['--attrib', 'jpeg:progressive', '1'], 0),
         ('baseline.jpg', [], 8),
         ('tiles.tif', ['--tile', '16', '16', '--compression', 'zip'], 0),
         ('zip.exr', ['-d', 'half', '--compression', 'zip'], 0),
         ('tiles.exr', ['-d', 'half', '--tile', '16', '16'], 8),
         ('rle.tga', ['--attrib', 'compression', 'rle'], 0),
         ('two.gif', [], 8)]
with tempfile.TemporaryDirectory() as t:
    for name, options, memory in seeds:
        ext = name.split('.')[-1]
        out = os.path.join(t, name)
        subprocess.run(['oiiotool', '--pattern', 'fill:top=0.1,0.5,0.9,1:bottom=0.9,0.2,0.1,0.5',
                        '20x12', '4'] + (['--ch', 'R,G,B'] if ext == 'jpg' else []) + options +
                       ['-d', 'uint8' if ext != 'exr' else 'half', '-o', out], check=True)
        data = open(out, 'rb').read()
        assert len(data) <= 8192, name
        open(d + 'image_reader/' + name, 'wb').write(bytes([ext_byte[ext] | memory]) + data)

# Presets: a setup with keys and eases, a constant of each kind, and numbers at their limits.
presets = {
    'keys.json': '{"kvhostPreset": 1, "ease": "inout", "frames": "0-48x2", "downsample": "1/2", '
                 '"threads": 2, "pixelOrder": "raster", "controls": [{"name": "Center", "keys": '
                 '[{"frame": 48, "value": "800,400"}, {"frame": 0, "value": "100,100", "ease": "in"}]}, '
                 '{"name": "Size", "keys": [{"frame": 3, "value": 5}, {"frame": 1, "value": 2.5}]}]}',
    'constants.json': '{"kvhostPreset": 1, "controls": [{"name": "Shape", "value": "Square"}, '
                      '{"name": "Resize Layer", "value": true}, {"name": "Opacity", "value": 50}]}',
    'numbers.json': '{"kvhostPreset": 1, "controls": [{"name": "Size", "value": 1e308}, '
                    '{"name": "Feather", "value": 18446744073709551615}]}',
}
for name, text in presets.items():
    open(d + 'preset/' + name, 'w').write(text)

# The page's routes: the first byte picks the route among the server's own table but the
# uploads (fuzz/page_routes_fuzz.cpp), the rest is the body or the query.
import re
server = open(os.path.join(os.path.dirname(d[:-1]), '..', 'kvhost', 'serve', 'server.cpp')).read()
fuzzed = [(m, p) for p, m, body in re.findall(r'\{"(/api/[^"]*)", "(GET|POST)", RouteBody::(\w+)', server)
          if body != 'Upload']
assert len(fuzzed) > 10, 'the route table of kvhost/serve/server.cpp was not found'
routes = [
    ('POST /api/control', '{"name": "Size", "value": "150", "frame": 2}'),
    ('POST /api/key', '{"op": "add", "name": "Center", "frame": 1}'),
    ('POST /api/open', '{"name": "seq/f.%d.png"}'),
    ('POST /api/track', '{"frame": 1, "x": 8, "y": 8, "box": 8}'),
    ('POST /api/render', '{"name": "out.%04d.png", "overwrite": true}'),
    ('POST /api/preset', '{"kvhostPreset": 1, "frames": "1-3", "controls": [{"name": "Size", "value": 20}]}'),
    ('GET /api/frame', 'frame=0&scale=2&view=before'),
    ('POST /api/undo', '{"at": 0}'),
    ('POST /api/redo', '{"at": 0}'),
    ('POST /api/marks', '{"in": 0, "out": null, "at": 0}'),
    # Options of a render, and a part of a frame.
    ('POST /api/render', '{"name": "cut.mp4", "frames": "0", "codec": "libx264", "crf": 20, "check": true}'),
    ('GET /api/frame', 'frame=0&scale=1&region=2,3,8,5'),
]
for old in os.listdir(d + 'page_routes'):
    os.remove(d + 'page_routes/' + old)
for n, (route, body) in enumerate(routes):
    method, path = route.split(' ')
    name = '%02d_%s_%s' % (n, method.lower(), path[5:].replace('/', '_'))
    open(d + 'page_routes/' + name, 'wb').write(bytes([fuzzed.index((method, path))]) + body.encode())
