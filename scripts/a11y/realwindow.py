"""Helpers for the drivers that session.sh runs: the program in a real X window under
openbox, found over AT-SPI, and the window's geometry as the X server and the window manager
give it.
"""
import atexit
import os
import subprocess
import sys
import threading
import time

import pyatspi
from gi.repository import GLib

PROGRAM = os.environ["KVARNEL_PROGRAM"]
WORK = os.environ["KVARNEL_WORK"]


def skip(reason):
    """Ends the driver as skipped (ctest's SKIP_RETURN_CODE), saying why."""
    print(f"skipped: {reason}")
    sys.exit(77)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def wait_for(what, check, seconds=30):
    """The first true value of check, polled until it comes; ends the driver when the time is up.
    The time is generous: a wait ends as soon as its condition holds, and a machine that also
    runs the rest of the suite may take many seconds to start a program or frame a window. A
    question over the bus that the program, busy meanwhile, did not answer in libatspi's time
    is asked again: the wait's own time says when it is late."""
    end = time.time() + seconds
    unanswered = None
    while time.time() < end:
        try:
            value = check()
        except GLib.GError as error:
            if "Did not receive a reply" not in str(error):
                raise
            unanswered, value = error, None
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"timed out waiting for {what}" + (f" (last unanswered: {unanswered})" if unanswered else ""))


def expect(what, actual, wanted):
    if actual != wanted:
        sys.exit(f"{what}: {actual!r}, wanted {wanted!r}")
    print(f"ok: {what}")


class Program:
    """One run of the program: its process, its application on the accessibility bus and its
    top-level X window."""

    def __init__(self):
        self.log = open(os.path.join(WORK, "app.log"), "ab")
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.process = subprocess.Popen([PROGRAM], env=env, stdout=self.log, stderr=self.log)
        atexit.register(self.close)
        self.app = wait_for("the program on the accessibility bus", self._find_app)
        self.window = wait_for("the program's window", self._find_window)

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            try:
                if child and child.name == "kvarnel" and child.get_process_id() == self.process.pid:
                    return child
            except Exception:
                pass
        return None

    def _find_window(self):
        return self.find_window("Кварнель")

    def find_window(self, title, framed=False):
        """The program's shown top-level X window of that title, or None. Popups (the file
        dialog's completion list, a tooltip) are passed over: the window manager neither frames
        nor places them, and one may still stand, with the program's name for its title, while
        the window that is looked for comes up. With framed, only a window that the window
        manager has framed already."""
        for window in run("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)).split():
            if run("xdotool", "getwindowname", window).strip() != title:
                continue
            if "Override Redirect State: yes" in run("xwininfo", "-id", window):
                continue
            if framed and "=" not in run("xprop", "-id", window, "_NET_FRAME_EXTENTS"):
                continue
            return window
        return None

    def outer(self):
        """The main window's outer geometry, frame included: (x, y, width, height)."""
        return outer_geometry(self.window)

    def states(self):
        """The window manager's states of the window (_NET_WM_STATE), such as
        "_NET_WM_STATE_MAXIMIZED_VERT"."""
        value = run("xprop", "-id", self.window, "_NET_WM_STATE").partition("=")[2]
        return {s.strip() for s in value.split(",") if s.strip()}

    def close(self):
        if self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def outer_geometry(window):
    """A top-level X window's outer geometry, the frame that the window manager draws
    around it included: (x, y, width, height)."""
    info = {}
    for line in run("xwininfo", "-id", window).splitlines():
        key, _, value = line.strip().partition(":")
        if key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            info[key] = int(value)
    extents = run("xprop", "-id", window, "_NET_FRAME_EXTENTS")
    left, right, top, bottom = (0, 0, 0, 0)
    if "=" in extents:
        left, right, top, bottom = (int(v) for v in extents.split("=")[1].replace(",", " ").split())
    return (info["Absolute upper-left X"] - left, info["Absolute upper-left Y"] - top,
            info["Width"] + left + right, info["Height"] + top + bottom)


def nodes(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child:
            yield from nodes(child)


def find(root, role, name):
    """The node of that role (any role when None) and name; ends the driver when missing."""
    for n in nodes(root):
        if (role is None or n.getRoleName() == role) and n.name == name:
            return n
    sys.exit(f"not found: {role} {name!r}")


def extents(node):
    """A node's rectangle on the screen: (x, y, width, height)."""
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def text_of(node):
    t = node.queryText()
    return t.getText(0, t.characterCount)


def press(node):
    # A press that opens a modal dialog is answered only once the dialog closes.
    threading.Thread(target=lambda: _press(node), daemon=True).start()
    time.sleep(0.5)


def _press(node):
    try:
        node.queryAction().doAction(0)
    except Exception:
        pass
