#!/usr/bin/env python3
"""Writes Sorvel's vector animations (Lottie JSON, played with rlottie).

    python3 resource/art/lottie.py <output folder>

Every animation is built from shape layers only (no images, no text, no
expressions) so that rlottie renders it the same everywhere. Keyframes carry
both the start ("s") and the end ("e") value, so players that read either
form agree. Each animation ends before the program closes its overlay, so the
final frame stays on screen for a moment.
"""

import json
import math
import os
import sys

BRAND = "#1A40CB"
BRAND_LIGHT = "#3D68F7"
MID = "#2D58EA"  # reads on light and dark backgrounds
K = 0.5523  # cubic handle length of a quarter circle, per unit of radius
WHITE = "#FFFFFF"


def rgba(hex_colour):
    h = hex_colour.lstrip("#")
    return [round(int(h[i:i + 2], 16) / 255, 4) for i in (0, 2, 4)] + [1]


# Easing curves as (out-tangent of this key, in-tangent of the next key).
EASE = ((0.42, 0.0), (0.58, 1.0))
EASE_OUT = ((0.2, 0.0), (0.2, 1.0))
EASE_IN = ((0.55, 0.0), (0.9, 0.6))
LINEAR = ((0.0, 0.0), (1.0, 1.0))
OVERSHOOT = ((0.3, 0.0), (0.35, 1.45))


def static(value):
    return {"a": 0, "k": value}


def animated(keys, ease=EASE):
    """keys: [(frame, value), ...] or [(frame, value, ease), ...]; ease of a key
    shapes the motion from that key to the next."""
    out = []
    for n, key in enumerate(keys):
        frame, value = key[0], key[1]
        curve = key[2] if len(key) > 2 else ease
        v = value if isinstance(value, list) else [value]
        k = {"t": frame, "s": v}
        if n + 1 < len(keys):
            nxt = keys[n + 1][1]
            k["e"] = nxt if isinstance(nxt, list) else [nxt]
            dims = len(v)
            (ox, oy), (ix, iy) = curve
            k["o"] = {"x": [ox] * dims, "y": [oy] * dims}
            k["i"] = {"x": [ix] * dims, "y": [iy] * dims}
        out.append(k)
    return {"a": 1, "k": out}


def prop(value):
    return value if isinstance(value, dict) else static(value)


def transform(p=(0, 0), a=(0, 0), s=(100, 100), r=0, o=100):
    return {
        "ty": "tr",
        "p": prop(list(p) if not isinstance(p, dict) else p),
        "a": prop(list(a)),
        "s": prop(list(s) if not isinstance(s, dict) else s),
        "r": prop(r),
        "o": prop(o),
        "sk": static(0),
        "sa": static(0),
        "nm": "Transform",
    }


def group(name, items, **tr):
    return {"ty": "gr", "nm": name, "np": len(items), "it": items + [transform(**tr)]}


def ellipse(size, p=(0, 0)):
    return {"ty": "el", "d": 1, "p": prop(list(p)), "s": prop(size if isinstance(size, dict) else [size, size])}


def rect(w, h, r, p=(0, 0)):
    return {"ty": "rc", "d": 1, "p": prop(list(p)), "s": static([w, h]), "r": static(r)}


def path(points, closed=False, tangents=None):
    """Straight segments unless tangents [(in, out), ...] are given (relative)."""
    ins = [list(t[0]) for t in tangents] if tangents else [[0, 0]] * len(points)
    outs = [list(t[1]) for t in tangents] if tangents else [[0, 0]] * len(points)
    return {"ty": "sh", "ks": static({"i": ins, "o": outs, "v": [list(p) for p in points], "c": closed})}


def fill(colour, opacity=100):
    return {"ty": "fl", "c": static(rgba(colour)), "o": prop(opacity), "r": 1, "nm": "Fill"}


def gradient_fill(start, end, a, b):
    """Linear gradient from colour a at point start to colour b at point end."""
    ca, cb = rgba(a), rgba(b)
    return {
        "ty": "gf", "nm": "Gradient", "t": 1, "r": 1, "o": static(100),
        "s": static(list(start)), "e": static(list(end)),
        "g": {"p": 2, "k": static([0] + ca[:3] + [1] + cb[:3])},
    }


def stroke(colour, width, opacity=100):
    return {"ty": "st", "c": static(rgba(colour)), "o": prop(opacity), "w": prop(width),
            "lc": 2, "lj": 2, "ml": 4, "nm": "Stroke"}


def trim(start, end, offset=0):
    return {"ty": "tm", "s": prop(start), "e": prop(end), "o": prop(offset), "m": 1, "nm": "Trim"}


def layer(index, name, shapes, op, p=(0, 0), s=(100, 100), r=0, o=100, a=(0, 0)):
    def d3(v):
        if isinstance(v, dict):
            return v
        return static(list(v) + [0] if len(v) == 2 else list(v))
    scale = s if isinstance(s, dict) else static(list(s) + [100])
    return {
        "ddd": 0, "ind": index, "ty": 4, "nm": name, "sr": 1,
        "ks": {"o": prop(o), "r": prop(r), "p": d3(p), "a": d3(a), "s": scale},
        "ao": 0, "shapes": shapes, "ip": 0, "op": op, "st": 0, "bm": 0,
    }


def animation(name, w, h, fr, op, layers):
    # Lottie draws the first layer on top; callers list layers back to front.
    ordered = list(reversed(layers))
    for n, l in enumerate(ordered, start=1):
        l["ind"] = n
    return {"v": "5.7.4", "nm": name, "fr": fr, "ip": 0, "op": op, "w": w, "h": h,
            "ddd": 0, "assets": [], "layers": ordered, "markers": []}


# --------------------------------------------------------------------------
# a_loading: a white arc chasing itself round a faint ring; shown 30 x 30 on
# a dark notice, loops every 1.5 s.
def loading():
    fr, op, size = 60, 90, 30
    c = (size / 2, size / 2)
    d, w = 22, 3
    track = layer(0, "track", [group("ring", [ellipse(d), stroke(WHITE, w, 22)])], op, p=c)
    # The head runs ahead in the first half, the tail catches up in the second;
    # the extra turn of the layer makes the last frame meet the first (252 deg
    # of trim travel + 108 deg of rotation = one full turn).
    arc = group("arc", [
        ellipse(d),
        trim(animated([(0, 0), (45, 0), (90, 70)]), animated([(0, 5), (45, 75), (90, 75)])),
        stroke(WHITE, w),
    ])
    spin = layer(0, "arc", [arc], op, p=c, r=animated([(0, 0), (90, 468)], LINEAR))
    return animation("a_loading", size, size, fr, op, [track, spin])


# --------------------------------------------------------------------------
# a_done: a brand disc pops in, a white tick draws across it and a soft ring
# ripples out; played once in a 100 x 100 overlay for 1.5 s.
def done():
    fr, op, size = 60, 84, 100
    c = (50, 50)
    ripple = layer(0, "ripple", [group("ring", [
        ellipse(animated([(8, [56, 56]), (44, [96, 96])], EASE_OUT)),
        stroke(BRAND_LIGHT, animated([(8, 6), (44, 0.5)], EASE_OUT)),
    ])], op, p=c, o=animated([(8, 0), (12, 55), (44, 0)], EASE_OUT))
    disc = layer(0, "disc", [group("disc", [
        ellipse(64),
        gradient_fill((-24, -26), (24, 26), BRAND_LIGHT, BRAND),
    ])], op, p=c, s=animated([(0, [0, 0, 100], OVERSHOOT), (20, [100, 100, 100])]))
    tick = layer(0, "tick", [group("tick", [
        path([(-13, 1), (-4, 10), (14, -9)]),
        trim(0, animated([(16, 0), (38, 100)], EASE_OUT)),
        stroke(WHITE, 6.5),
    ])], op, p=c)
    return animation("a_done", size, size, fr, op, [ripple, disc, tick])


# --------------------------------------------------------------------------
# a_LockFiles: an open padlock pops in, its shackle drops shut with a small
# bounce, and a ripple with a burst of rays confirms; played once in a
# 100 x 100 overlay for 2.5 s.
def lock_files():
    fr, op, size = 60, 144, 100
    centre = (50, 56)
    closed, lifted = -18, -30

    # The right leg is longer and stays inside the body while the lock is
    # open, the way a real open padlock looks.
    shackle = group("shackle", [
        path([(-11, 2), (-11, -4), (0, -15), (11, -4), (11, 18)],
             tangents=[((0, 0), (0, 0)), ((0, 0), (0, -K * 11)), ((-K * 11, 0), (K * 11, 0)),
                       ((0, -K * 11), (0, 0)), ((0, 0), (0, 0))]),
        stroke(MID, 6.5),
    ], p=animated([(0, [0, lifted]), (44, [0, lifted], EASE_IN), (54, [0, closed], OVERSHOOT),
                   (64, [0, closed + 1])]))
    # Body and keyhole squash a little when the shackle lands, about the
    # body's bottom edge.
    squash = animated([(0, [100, 100]), (53, [100, 100], EASE_OUT), (57, [105, 93]), (70, [100, 100])])
    body = group("body", [
        group("keyhole", [ellipse(7.5, p=(0, -2.5)), rect(3.8, 10, 1.9, p=(0, 3)), fill(WHITE)]),
        group("plate", [rect(46, 34, 9), gradient_fill((-20, -18), (20, 18), BRAND_LIGHT, BRAND)]),
    ], p=(0, 17), a=(0, 17), s=squash)
    # Scaled about the body's bottom edge so that the pop-in grows upwards.
    lock = layer(0, "lock", [body, shackle], op, p=(centre[0], centre[1] + 17), a=(0, 17),
                 s=animated([(0, [0, 0, 100], OVERSHOOT), (22, [112, 112, 100])]))

    ripple = layer(0, "ripple", [group("ring", [
        ellipse(animated([(56, [62, 62]), (100, [96, 96])], EASE_OUT)),
        stroke(BRAND_LIGHT, animated([(56, 6), (100, 0.5)], EASE_OUT)),
    ])], op, p=(50, 50), o=animated([(56, 0), (60, 50), (100, 0)], EASE_OUT))

    rays = []
    for n in range(8):
        angle = math.radians(n * 45 + 22.5)
        dx, dy = math.cos(angle), math.sin(angle)
        rays.append(group("ray %d" % n, [path([(dx * 36, dy * 36), (dx * 42, dy * 42)]), stroke(BRAND_LIGHT, 3.2)]))
    burst = layer(0, "burst", rays, op, p=(50, 50),
                  s=animated([(56, [78, 78, 100], EASE_OUT), (86, [112, 112, 100])]),
                  o=animated([(56, 0), (60, 100), (76, 100), (90, 0)]))
    return animation("a_LockFiles", size, size, fr, op, [ripple, burst, lock])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "lottie")
    os.makedirs(out, exist_ok=True)
    for name, build in (("a_loading", loading), ("a_done", done), ("a_LockFiles", lock_files)):
        with open(os.path.join(out, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(build(), f, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    main()
