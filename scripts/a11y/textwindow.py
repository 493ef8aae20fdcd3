"""Checks over the accessibility bus that a text longer than the window a screen reader is
shown at once is shown as that window around the caret, and that the window moves with the
caret: to the text's start and end by the keys, and back and forth through the whole text by
the screen reader's own caret moves. The window is made small through the program's
environment (KVARNEL_ACCESSIBLE_WINDOW_UNITS), since the usual one holds 2^30 units. Run by
session.sh (the suite's a11y.text_window).
"""
import os
import sys
import time

import pyatspi

from realwindow import Program, expect, find, run, wait_for

# As in drive.py: the program may answer late while the rest of the suite runs beside it.
pyatspi.setTimeout(10000, 15000)

WINDOW = 1000
os.environ["KVARNEL_ACCESSIBLE_WINDOW_UNITS"] = str(WINDOW)
# Lines of one length, each told apart by its number, in letters of one UTF-16 unit each, so
# that the bus's offsets and the text's units are the same.
LINES = [f"{i:04d} строка кот\r\n" for i in range(1200)]
LINE = len(LINES[0])
DOC = "".join(LINES)

program = Program()
app = program.app
document = find(app, "text", "Документ")
text = document.queryText()
document.queryEditableText().setTextContents(DOC)
wait_for(f"the text shown as a window of at most {WINDOW} units", lambda: 0 < text.characterCount <= WINDOW, 60)


def shown():
    """What a screen reader reads now: the text shown, its count and the caret's offset in it,
    and where the text shown starts in the whole text (None when it is no part of it)."""
    part = text.getText(0, -1)
    count, caret = text.characterCount, text.caretOffset
    at = DOC.find(part) if part else -1
    if at < 0 or DOC.find(part, at + 1) >= 0:
        at = None
    return part, count, caret, at


def check_window(what, caret):
    """Waits until the text shown is a window of the whole text holding the caret at caret (a
    unit of the whole text), then checks the window's edges and what a screen reader reads at
    the caret. Returns where the window starts."""
    end = time.time() + 30
    while True:
        part, count, offset, at = shown()
        if at is not None and count == len(part) and at + offset == caret:
            break
        if time.time() > end:
            sys.exit(f"{what}: the window shown is {len(part)} units at {at} with the caret at {offset}, "
                     f"wanted the caret at {caret} of {len(DOC)}")
        time.sleep(0.1)
    if count > WINDOW:
        sys.exit(f"{what}: {count} units shown, more than the window's {WINDOW}")
    # The text is longer than the window, which is shown full (short of a CR LF or so at its
    # edges, which cut none).
    if count < WINDOW - LINE:
        sys.exit(f"{what}: only {count} units shown of a window of {WINDOW}")
    if part.startswith("\n") or part.endswith("\r"):
        sys.exit(f"{what}: the window's edge cuts a CR LF")
    # The caret away from the window's edges, where the text goes on past them.
    if (at > 0 and offset < WINDOW // 4) or (at + count < len(DOC) and count - offset < WINDOW // 4):
        sys.exit(f"{what}: the caret at {offset} of the {count} units shown, too near an edge")
    if caret < len(DOC):
        line = LINES[caret // LINE]
        start = offset - caret % LINE  # the caret's line lies inside the window, away from its edges
        expect(f"{what}: the line at the caret", tuple(text.getTextAtOffset(offset, pyatspi.TEXT_BOUNDARY_LINE_START)),
               (line, start, start + LINE))
    print(f"ok: {what}: units {at} to {at + count} shown, the caret at {caret}")
    return at


def key(name, caret):
    run("xdotool", "key", name)
    return check_window(f"after {name}", caret)


run("xdotool", "windowactivate", "--sync", program.window)
document.queryComponent().grabFocus()
wait_for("the document focused", lambda: document.getState().contains(pyatspi.STATE_FOCUSED))
key("ctrl+Home", 0)
key("ctrl+End", len(DOC))

# Back through the whole text, the caret put each time on the first unit shown: the window
# moves on with the caret in its middle. Then forward again the same way to the end.
at = check_window("at the end", len(DOC))
moves = 0
while at > 0:
    text.setCaretOffset(0)
    at = check_window(f"the caret to unit {at}", at)
    moves += 1
expect("the window moved back through the text", moves >= len(DOC) // WINDOW, True)
moves = 0
while True:
    part, count, offset, at = shown()
    if at + count >= len(DOC):
        break
    text.setCaretOffset(count)
    check_window(f"the caret to unit {at + count}", at + count)
    moves += 1
expect("the window moved forward through the text", moves >= len(DOC) // WINDOW, True)
print("text window: all checks passed")
