"""Shows each kind of message box in the real window and checks that the box, with the frame
the window manager draws around it, stands centred on the screen: the About box, the notice
box, the error report and the save question. Run by session.sh (the suite's window.boxes).
"""
import os
import subprocess
import sys
import time

import pyatspi

from realwindow import PROGRAM, Program, find, outer_geometry, press, run, wait_for

SCREEN = tuple(int(v) for v in os.environ["KVARNEL_SCREEN"].split("x"))
# The application's title: the program file's name up to its first dot, every letter after
# the first in lower case.
NAME = os.path.basename(PROGRAM).split(".")[0]
TITLE = NAME[:1] + NAME[1:].lower()


def centring(box):
    """The box's outer geometry and how far it stands off the screen's centre, in half pixels."""
    x, y, width, height = outer_geometry(box)
    return (x, y, width, height), (2 * x + width - SCREEN[0], 2 * y + height - SCREEN[1])


def centred(off):
    # Centred to the pixel: twice the gap on each side differs by at most one.
    return abs(off[0]) <= 1 and abs(off[1]) <= 1


def check_centred(program, title, close_key="Return"):
    # The window manager frames the box after it is shown, and the program centres it again
    # once the frame is known: on a busy machine either may come late, so the box is watched
    # until it stands centred (or the time is up), and then it must stay there.
    box = wait_for(f"the box {title!r} framed", lambda: program.find_window(title, framed=True), 30)
    end = time.time() + 30
    geometry, off = centring(box)
    while not centred(off) and time.time() < end:
        time.sleep(0.1)
        geometry, off = centring(box)
    if centred(off):
        time.sleep(0.5)
        geometry, off = centring(box)
    if not centred(off):
        x, y, width, height = geometry
        sys.exit(f"the box {title!r} stands at {x},{y} {width}x{height}, off the screen's centre by "
                 f"{off[0] / 2},{off[1] / 2} px")
    x, y, width, height = geometry
    print(f"ok: the box {title!r} is centred ({x},{y} {width}x{height})")
    run("xdotool", "windowactivate", "--sync", box)
    run("xdotool", "key", close_key)
    wait_for(f"the box {title!r} closed", lambda: not program.find_window(title))


program = Program()
app = program.app
# On a busy machine the window manager may take a while to frame the window.
wait_for("the main window framed", lambda: "=" in run("xprop", "-id", program.window, "_NET_FRAME_EXTENTS"), 30)

press(find(app, "menu item", "О программе"))
check_centred(program, "О порграмме")

press(find(app, "menu item", "Начать обработку"))
ok = find(app, "push button", "ОК")
wait_for("the panel shown", lambda: ok.getState().contains(pyatspi.STATE_SHOWING))
press(ok)  # with an empty word: the notice box
check_centred(program, TITLE)


# The error report: a device is no file to open.
press(find(app, "menu item", "Открыть"))
dialog = wait_for("the open dialog", lambda: program.find_window("Открытие файла"))
run("xdotool", "windowactivate", "--sync", dialog)
subprocess.run(["xdotool", "type", "--delay", "10", "/dev/null"], check=True)
subprocess.run(["xdotool", "key", "Return"], check=True)
check_centred(program, TITLE)

find(app, "text", "Документ").queryEditableText().setTextContents("unsaved")
press(find(app, "menu item", "Создать"))
check_centred(program, "Information", close_key="Escape")
print("boxes: all checks passed")
