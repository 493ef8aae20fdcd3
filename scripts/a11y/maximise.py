"""Maximises the program's window right after start, as a user does, and checks that the
maximise holds and that the layout rule reads the window's real outer size, frame included,
once the window manager has changed the frame; then restores it and checks the designed
layout again.

Each run is a fresh program, since the first maximise after start is the one that meets the
window still being fitted to its frame. The runs alternate between the two ways a user
maximises: a double click on the title bar, and the window list's request (wmctrl, as a
task bar sends it). Run by session.sh on a 1280 x 1024 screen (the suite's window.maximise).
"""
import shutil
import sys
import time

from realwindow import Program, expect, extents, find, press, run, skip, wait_for

RUNS = 12  # a fault of one run in three slips through twelve runs once in 130
SCREEN = (0, 0, 1280, 1024)
DESIGNED = (223, 135, 1006, 702)
MAXIMISED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}

if not shutil.which("wmctrl"):
    skip("wmctrl is not installed")


def layout(program):
    """What the layout rule made: the panes' widths and the panel's place in the window's
    content, where the document pane stands at 1, 1."""
    document = extents(find(program.app, "text", "Документ"))
    result = extents(find(program.app, "text", "Результат"))
    panel = extents(find(program.app, None, "Обработка"))
    return {"document width": document[2], "result width": result[2],
            "panel": (panel[0] - document[0] + 1, panel[1] - document[1] + 1)}


def rule(width, height):
    """The layout rule for an outer size, the panel being 465 x 105."""
    return {"document width": width // 2, "result width": width // 2 - 10,
            "panel": (width // 2 - 465 // 2, height - 105 - 50)}


def toggle(program, way):
    if way == "title bar":
        x, y, width, _ = program.outer()
        run("xdotool", "mousemove", str(x + width // 2), str(y + 8))
        run("xdotool", "click", "--repeat", "2", "--delay", "80", "1")
    else:
        action = "remove" if MAXIMISED <= program.states() else "add"
        run("wmctrl", "-i", "-r", program.window, "-b", f"{action},maximized_vert,maximized_horz")


def settle(program, what, geometry, wanted_layout, seconds=30):
    """Waits until the window has that outer geometry and the layout follows it; ends the
    driver with what there is when it does not come (the time is generous: the wait ends as
    soon as both hold, and a busy machine may take seconds to lay the window out)."""
    end = time.time() + seconds
    while True:
        outer, made = program.outer(), layout(program)
        if outer == geometry and made == wanted_layout:
            return
        if time.time() > end:
            sys.exit(f"{what}: the window is {outer} with {made}, wanted {geometry} with {wanted_layout}")
        time.sleep(0.1)


for number in range(1, RUNS + 1):
    way = "title bar" if number % 2 else "wmctrl"
    print(f"run {number}: maximised and restored by the {way}")
    program = Program()
    wait_for("the window at its designed place", lambda: program.outer() == DESIGNED)
    # The panel shown, so that its place can be read.
    press(find(program.app, "menu item", "Начать обработку"))
    settle(program, "at start", DESIGNED, rule(1006, 702))

    toggle(program, way)
    wait_for("the window maximised", lambda: MAXIMISED <= program.states())
    settle(program, "maximised", SCREEN, rule(1280, 1024))
    # The maximise holds: the window is not put back to its placed size.
    time.sleep(1)
    expect("still maximised", (MAXIMISED <= program.states(), program.outer()), (True, SCREEN))
    settle(program, "maximised a second later", SCREEN, rule(1280, 1024))

    toggle(program, way)
    wait_for("the window restored", lambda: not MAXIMISED & program.states())
    settle(program, "restored", DESIGNED, rule(1006, 702))
    program.close()
print("maximise: all checks passed")
