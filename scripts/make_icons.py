#!/usr/bin/python3
"""Draws the web UI's 64x64 icons (PNG, RGBA) with nothing but the standard library:

  htdocs/images/icons/valid-64.png      a signed-in service: a green disc with a tick
  htdocs/images/icons/invalid-64.png    a missing sign-in: a red disc with a cross
  htdocs/images/icons/chirpadoo-64.png  the program: a yellow bird's head
  htlocal/plugin/qxtwitch/icon-64.png   Twitch: a purple speech bubble
  htlocal/plugin/qxyoutube/icon-64.png  YouTube: a red screen with a play sign
  htlocal/plugin/qxsmashcast/icon-64.png  Smashcast: a green disc with a white S
  htlocal/plugin/qxobs/icon-64.png      OBS Studio: a dark disc with three white rings

Run it from the checkout's root after changing a drawing; the PNGs are committed."""
import math
import struct
import zlib

SIZE = 64
SAMPLES = 4  # per axis and pixel: the edges are smoothed


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def polygon(points):
    def inside(x, y):
        hit = False
        for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
            if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                hit = not hit
        return hit
    return inside


def stroke(points, width):
    def inside(x, y):
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            if math.hypot(x - ax - t * dx, y - ay - t * dy) <= width / 2:
                return True
        return False
    return inside


def render(layers):
    """layers: (shape, (r, g, b)) painted in order over a transparent square."""
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # PNG filter: none
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x, y = px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES
                    colour = None
                    for shape, rgb in layers:
                        if shape(x, y):
                            colour = rgb
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = SAMPLES * SAMPLES
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                              round(255 * acc[3] / n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)
    head = struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head) + chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) +
            chunk(b'IEND', b''))


WHITE = (255, 255, 255)
ICONS = {
    'htdocs/images/icons/valid-64.png': [
        (disc(32, 32, 30), (46, 160, 67)),
        (stroke([(18, 33), (28, 43), (46, 22)], 7), WHITE)],
    'htdocs/images/icons/invalid-64.png': [
        (disc(32, 32, 30), (207, 34, 46)),
        (stroke([(21, 21), (43, 43)], 7), WHITE),
        (stroke([(43, 21), (21, 43)], 7), WHITE)],
    'htdocs/images/icons/chirpadoo-64.png': [
        (disc(30, 34, 26), (247, 197, 45)),
        (polygon([(52, 28), (63, 35), (52, 41)]), (238, 120, 34)),
        (disc(38, 27, 5), WHITE),
        (disc(39, 27, 2.6), (29, 35, 48)),
        (stroke([(10, 40), (22, 46), (32, 42)], 4), (222, 166, 20))],
    'htlocal/plugin/qxtwitch/icon-64.png': [
        (polygon([(8, 4), (58, 4), (58, 40), (44, 54), (32, 54), (22, 62), (22, 54), (8, 54)]), (145, 70, 255)),
        (rounded(16, 12, 50, 40, 2), WHITE),
        (rounded(26, 18, 31, 32, 1), (145, 70, 255)),
        (rounded(37, 18, 42, 32, 1), (145, 70, 255))],
    'htlocal/plugin/qxyoutube/icon-64.png': [
        (rounded(2, 12, 62, 52, 12), (255, 0, 0)),
        (polygon([(25, 21), (43, 32), (25, 43)]), WHITE)],
    'htlocal/plugin/qxsmashcast/icon-64.png': [
        (disc(32, 32, 30), (43, 156, 58)),
        (stroke([(43, 18), (24, 18), (21, 22), (21, 28), (24, 32), (40, 32), (43, 36), (43, 42), (40, 46),
                 (21, 46)], 7), WHITE)],
    'htlocal/plugin/qxobs/icon-64.png': [
        (disc(32, 32, 30), (48, 48, 52)),
        (disc(32, 32, 24), (34, 34, 38))] + [
        layer
        for angle in (-90, 30, 150)
        for layer in ((disc(32 + 12 * math.cos(math.radians(angle)), 32 + 12 * math.sin(math.radians(angle)), 9), WHITE),
                      (disc(32 + 13.5 * math.cos(math.radians(angle + 25)),
                            32 + 13.5 * math.sin(math.radians(angle + 25)), 4.5), (34, 34, 38)))],
}

if __name__ == '__main__':
    for path, layers in ICONS.items():
        with open(path, 'wb') as f:
            f.write(png(render(layers)))
        print(path)
