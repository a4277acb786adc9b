#!/usr/bin/env python3
"""Draws the plant pictures of the device windows as SVG files beside this script.

Running and open are drawn solid, stopped and closed hollow, and every state adds a shape of its
own (motion ticks, a stop bar, arrows), so no state depends on colour alone. Run it after a change;
the SVG files are what the build packs.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SCALE = 1.3
INK = "#2b2b2b"
SUPPLY = "#c0392b"
RETURN = "#2e6fb5"
GVS_SUPPLY = "#d9822b"
GVS_RETURN = "#1f9e9e"
RUN = "#178a2e"
HOT = "#f08a24"


def svg(name, w, h, body):
    text = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w * SCALE:.0f}" height="{h * SCALE:.0f}" '
            f'viewBox="0 0 {w} {h}">\n{body}</svg>\n')
    with open(os.path.join(HERE, name + ".svg"), "w") as f:
        f.write(text)


def pipe(x1, y1, x2, y2, colour, width=4):
    return f'<line x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}" stroke="{colour}" stroke-width="{width}" stroke-linecap="round"/>\n'


def pump(cx, cy, r, running):
    """A pump: a circle with an impeller triangle. Running: solid disc, white triangle, motion ticks.
    Stopped: hollow disc, hollow triangle and a bar across."""
    if running:
        out = f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{RUN}" stroke="{INK}" stroke-width="1.5"/>\n'
        out += (f'<polygon points="{cx - r * .45},{cy - r * .6} {cx + r * .7},{cy} {cx - r * .45},{cy + r * .6}" '
                f'fill="white"/>\n')
        for dy in (-r * .55, 0, r * .55):
            out += pipe(cx - r - 5, cy + dy, cx - r - 1.5, cy + dy, RUN, 1.6)
        return out
    out = f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="white" stroke="{INK}" stroke-width="1.5"/>\n'
    out += (f'<polygon points="{cx - r * .45},{cy - r * .6} {cx + r * .7},{cy} {cx - r * .45},{cy + r * .6}" '
            f'fill="none" stroke="{INK}" stroke-width="1.2"/>\n')
    out += pipe(cx - r * .8, cy + r * .8, cx + r * .8, cy - r * .8, INK, 1.4)
    return out


def tap(x, y):
    """A small hot-water tap, the mark of the hot-water pictures."""
    return (f'<path d="M{x},{y} h8 v4 h-3 v3 h-2 v-3 h-3 z" fill="{GVS_SUPPLY}" stroke="{INK}" stroke-width=".8"/>\n'
            f'<circle cx="{x + 4}" cy="{y + 10}" r="1.4" fill="{GVS_RETURN}"/>\n')


def pumps(name, count, running, gvs):
    supply = GVS_SUPPLY if gvs else SUPPLY
    if count == 2:
        w, h = 30, 92
        body = pipe(15, 0, 15, h, supply)
        body += pump(15, 24, 11, running == 1)
        body += pump(15, 68, 11, running == 2)
    else:
        w, h = 30, 60
        body = pipe(15, 0, 15, h, supply)
        body += pump(15, 30, 11, running == 1)
    if gvs:
        body += tap(20, 0)
    svg(name, w, h, body)


def two_way(cx, cy, open_):
    """Bow-tie valve. Open: hollow with a flow arrow through. Closed: solid with a bar."""
    pts = f"{cx - 10},{cy - 8} {cx + 10},{cy + 8} {cx + 10},{cy - 8} {cx - 10},{cy + 8}"
    if open_:
        out = f'<polygon points="{pts}" fill="white" stroke="{INK}" stroke-width="1.5"/>\n'
        out += f'<polygon points="{cx + 14},{cy - 15} {cx + 22},{cy - 12} {cx + 14},{cy - 9}" fill="{INK}"/>\n'
        out += pipe(cx - 14, cy - 12, cx + 15, cy - 12, INK, 1.4)
        return out
    out = f'<polygon points="{pts}" fill="{INK}" stroke="{INK}" stroke-width="1.5"/>\n'
    out += pipe(cx, cy - 13, cx, cy + 13, INK, 2.5)
    return out


def three_way(cx, cy, state):
    """Mixing valve: three triangles meeting in the middle, the third down to the return line.
    At rest all hollow; opening: the through-way solid and an up arrow; closing: the bypass solid
    and a down arrow."""
    left = f"{cx},{cy} {cx - 12},{cy - 8} {cx - 12},{cy + 8}"
    right = f"{cx},{cy} {cx + 12},{cy - 8} {cx + 12},{cy + 8}"
    down = f"{cx},{cy} {cx - 8},{cy + 12} {cx + 8},{cy + 12}"
    through = INK if state == "otkr" else "white"
    bypass = INK if state == "zakr" else "white"
    out = ""
    for pts, fill in ((left, through), (right, through), (down, bypass)):
        out += f'<polygon points="{pts}" fill="{fill}" stroke="{INK}" stroke-width="1.4"/>\n'
    ax = cx + 22
    if state == "otkr":
        out += pipe(ax, cy + 6, ax, cy - 8, INK, 1.6)
        out += f'<polygon points="{ax - 4},{cy - 6} {ax},{cy - 13} {ax + 4},{cy - 6}" fill="{INK}"/>\n'
    elif state == "zakr":
        out += pipe(ax, cy - 8, ax, cy + 6, INK, 1.6)
        out += f'<polygon points="{ax - 4},{cy + 4} {ax},{cy + 11} {ax + 4},{cy + 4}" fill="{INK}"/>\n'
    return out


def valve(name, kind, state, gvs):
    supply, ret = (GVS_SUPPLY, GVS_RETURN) if gvs else (SUPPLY, RETURN)
    w, h = 84, 62
    body = pipe(0, 16, w, 16, supply) + pipe(0, 56, w, 56, ret)
    if kind == 2:
        body += two_way(40, 16, state == "otkr")
    else:
        body += pipe(40, 28, 40, 56, ret)
        body += three_way(40, 16, state)
    if gvs:
        body += tap(4, 22)
    svg(name, w, h, body)


def no_valve():
    # A plain pipe, and where a valve would sit an empty dashed frame.
    w, h = 84, 40
    body = pipe(0, 12, w, 12, SUPPLY) + pipe(0, 34, w, 34, RETURN)
    body += (f'<rect x="30" y="2" width="20" height="20" fill="white" stroke="{INK}" stroke-width="1.2" '
             f'stroke-dasharray="3,2"/>\n')
    body += pipe(34, 6, 46, 18, INK, 1.2) + pipe(46, 6, 34, 18, INK, 1.2)
    svg("KLAP_NO", w, h, body)


def flame(cx, base, size, on):
    d = (f"M{cx},{base} c{-size * .6},0 {-size * .7},{-size * .5} {-size * .35},{-size * .8} "
         f"c{size * .05},{size * .25} {size * .2},{size * .3} {size * .3},{size * .25} "
         f"c{-size * .1},{-size * .3} {size * .05},{-size * .45} {size * .2},{-size * .55} "
         f"c0,{size * .3} {size * .35},{size * .45} {size * .35},{size * .75} "
         f"c0,{size * .2} {-size * .25},{size * .35} {-size * .5},{size * .35} z")
    if on:
        return f'<path d="{d}" fill="{HOT}" stroke="{INK}" stroke-width="1.2"/>\n'
    return f'<path d="{d}" fill="white" stroke="{INK}" stroke-width="1.2" stroke-dasharray="2.5,2"/>\n'


def boiler_body(x, y, w, h, on):
    fill = "#ffe3c4" if on else "white"
    out = f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="4" fill="{fill}" stroke="{INK}" stroke-width="2"/>\n'
    # burner slot at the bottom
    out += f'<rect x="{x + w * .25}" y="{y + h - 8}" width="{w * .5}" height="5" fill="{INK if on else "white"}" stroke="{INK}" stroke-width="1"/>\n'
    out += flame(x + w * .5, y + h - 10, 22, on)
    return out


def boilers():
    for on in (False, True):
        state = "ON" if on else "OFF"
        # Boiler 1 with the header pipes of the boiler room running on to the right.
        for name in ("BASE2KOTEL", "BASEKOTEL"):
            w, h = 110, 95
            body = pipe(0, 5, w, 5, SUPPLY) + pipe(0, 91, w, 91, RETURN)
            body += pipe(30, 5, 30, 16, SUPPLY) + pipe(50, 80, 50, 91, RETURN)
            body += boiler_body(8, 16, 56, 64, on)
            svg(f"{name}_{state}", w, h, body)
        w, h = 60, 80
        body = pipe(22, 0, 22, 8, SUPPLY) + pipe(42, 72, 42, 80, RETURN)
        body += boiler_body(2, 8, 56, 64, on)
        svg(f"KOTEL_{state}", w, h, body)
        svg(f"GOREL2_{state}", 20, 20, flame(10, 19, 16, on))
        svg(f"KOTNAS_{state}", 22, 22, pump(11, 11, 9, on))


def gvs_pictures():
    for on in (False, True):
        state = "ON" if on else "OFF"
        # Hot-water heater with its pump.
        w, h = 80, 96
        body = pipe(40, 0, 40, 14, GVS_SUPPLY) + pipe(8, 90, 72, 90, GVS_RETURN)
        body += f'<rect x="26" y="14" width="28" height="50" rx="12" fill="white" stroke="{INK}" stroke-width="2"/>\n'
        body += ''.join(pipe(30, y, 50, y + 4, GVS_SUPPLY, 1.6) for y in (24, 34, 44))
        body += pipe(40, 64, 40, 90, GVS_RETURN)
        body += pump(40, 77, 10, on)
        body += tap(60, 2)
        for name in ("GVSNAS", "GVS"):
            svg(f"{name}_{state}", w, h, body)
        # Recirculation pump on its loop.
        w, h = 66, 70
        body = (f'<path d="M8,8 h44 v54 h-44" fill="none" stroke="{GVS_RETURN}" stroke-width="4" '
                f'stroke-linecap="round"/>\n')
        body += pump(52, 35, 10, on)
        for name in ("GVSNASREC", "RECGVS"):
            svg(f"{name}_{state}", w, h, body)
    w, h = 66, 70
    body = (f'<path d="M8,8 h44 v54 h-44" fill="none" stroke="#999" stroke-width="3" stroke-dasharray="5,4"/>\n'
            f'<circle cx="52" cy="35" r="10" fill="white" stroke="#999" stroke-width="1.5" stroke-dasharray="3,2"/>\n')
    body += pipe(45, 28, 59, 42, "#777", 1.4) + pipe(59, 28, 45, 42, "#777", 1.4)
    svg("GVSNASREC_NO", w, h, body)


def podpit():
    for on in (False, True):
        w, h = 40, 60
        body = pipe(20, 0, 20, h, RETURN)
        cx, cy = 20, 30
        pts = f"{cx - 8},{cy - 10} {cx + 8},{cy + 10} {cx - 8},{cy + 10} {cx + 8},{cy - 10}"
        if on:
            body += f'<polygon points="{pts}" fill="white" stroke="{INK}" stroke-width="1.5"/>\n'
            body += f'<path d="M32,12 q-5,8 0,10 q5,-2 0,-10 z" fill="{RETURN}" stroke="{INK}" stroke-width=".8"/>\n'
            body += pipe(32, 34, 32, 50, INK, 1.4)
            body += f'<polygon points="28,47 32,54 36,47" fill="{INK}"/>\n'
        else:
            body += f'<polygon points="{pts}" fill="{INK}" stroke="{INK}" stroke-width="1.5"/>\n'
            body += pipe(8, cy, 32, cy, INK, 2.5)
        svg("PODPIT_ON" if on else "PODPIT_OFF", w, h, body)


def main():
    for gvs in (False, True):
        p = "GVS" if gvs else ""
        pumps(p + "NASOS0_OF2", 2, 0, gvs)
        pumps(p + "NASOS1_OF2", 2, 1, gvs)
        pumps(p + "NASOS2_OF2", 2, 2, gvs)
        pumps(p + "NASOS0_OF1", 1, 0, gvs)
        pumps(p + "NASOS1_OF1", 1, 1, gvs)
        valve(p + "KLAP2H_OTKR", 2, "otkr", gvs)
        valve(p + "KLAP2H_ZAKR", 2, "zakr", gvs)
        valve(p + "KLAP3H_OFF", 3, "off", gvs)
        valve(p + "KLAP3H_OTKR", 3, "otkr", gvs)
        valve(p + "KLAP3H_ZAKR", 3, "zakr", gvs)
    no_valve()
    boilers()
    gvs_pictures()
    podpit()


if __name__ == "__main__":
    main()
