"""Checks, in a running program's real window, that the processing panel's caption fits its label.

The program runs on $DISPLAY with the accessibility bus of $AT_SPI_BUS_ADDRESS. This opens the
panel over AT-SPI ("Обработка", "Начать обработку"), reads the label's place on the screen from
AT-SPI, takes a screenshot of it (ImageMagick's import) and measures the text that is drawn
there: the caption ends in a colon, so it fits exactly when its last glyph is a colon (two dots
one above the other) with room to its right, and no ink touches the label's top or bottom.
A caption in a face too wide for the label is cut at the label's right edge, its colon with it.
Exits 0 when it fits, 1 with the measurements when it does not.

    caption_fits.py [SCREENSHOT]

saves the whole screen as SCREENSHOT when the caption does not fit.
"""
import subprocess
import sys
import threading
import time

import pyatspi

CAPTION = "Введите искомое слово:"


def find_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        child = desktop.getChildAtIndex(i)
        if child and child.name == "kvarnel":
            return child
    return None


def nodes(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child:
            yield from nodes(child)


def find(root, role, name):
    return next((n for n in nodes(root) if n.getRoleName() == role and n.name == name), None)


def wait_for(what, check, seconds):
    end = time.time() + seconds
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    sys.exit(f"timed out waiting for {what}")


def runs(flags):
    """The [start, end) runs of true values."""
    out, start = [], None
    for i, f in enumerate(flags + [False]):
        if f and start is None:
            start = i
        elif not f and start is not None:
            out.append((start, i))
            start = None
    return out


def measure(x, y, w, h):
    """What is drawn in the label's rectangle: a verdict and a line of figures."""
    gray = subprocess.run(
        ["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
         "-depth", "8", "gray:-"], check=True, capture_output=True).stdout
    if len(gray) != w * h:
        return False, f"the screenshot has {len(gray)} bytes, not {w} x {h}"
    ink = [[gray[r * w + c] < 128 for c in range(w)] for r in range(h)]
    columns = [any(ink[r][c] for r in range(h)) for c in range(w)]
    glyphs = runs(columns)
    if not glyphs:
        return False, "no text is drawn in the label"
    first, last = glyphs[0][0], glyphs[-1][1]
    start, end = glyphs[-1]
    rows = runs([any(ink[r][c] for c in range(start, end)) for r in range(h)])
    figures = (f"text {last - first} px wide from x {first}, label {w} x {h}; "
               f"last glyph {end - start} px wide with {len(rows)} ink runs down it")
    if last >= w:
        return False, "the text runs to the label's right edge: " + figures
    if len(rows) != 2:
        return False, "the last glyph drawn is not the colon, so the caption is cut: " + figures
    if any(ink[0]) or any(ink[h - 1]):
        return False, "the text touches the label's top or bottom: " + figures
    return True, figures


def press(node):
    # The press returns only once what it opens is done with, so it runs on its own.
    threading.Thread(target=lambda: node.queryAction().doAction(0), daemon=True).start()


app = wait_for("the program on the accessibility bus", find_app, 60)
begin = wait_for("the menu item Начать обработку", lambda: find(app, "menu item", "Начать обработку"), 20)
press(begin)
label = wait_for("the caption shown", lambda: next(
    (n for n in nodes(app) if n.getRoleName() == "label" and n.name == CAPTION
     and n.getState().contains(pyatspi.STATE_SHOWING)), None), 20)
x, y, w, h = label.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
# The panel is painted shortly after it is shown: measure until the caption fits, or 30 s
# (a busy machine may take seconds to paint it).
end = time.time() + 30
while True:
    fits, figures = measure(x, y, w, h)
    if fits or time.time() > end:
        break
    time.sleep(0.25)
print(("ok: the caption fits its label: " if fits else "FAIL: ") + figures)
if not fits and len(sys.argv) > 1:
    subprocess.run(["import", "-window", "root", sys.argv[1]], check=False)
    print(f"the screen is saved as {sys.argv[1]}")
sys.exit(0 if fits else 1)
