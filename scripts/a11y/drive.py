"""Drives the running program over AT-SPI, as a screen reader user would, and checks it.

Started by scripts/a11y-smoke inside a D-Bus session with the accessibility bus running.
Exits non-zero on the first check that fails.
"""
import os
import subprocess
import sys
import threading
import time

import pyatspi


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
    for n in nodes(root):
        if n.getRoleName() == role and n.name == name:
            return n
    sys.exit(f"not found: {role} {name!r}")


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


def wait_for(what, check, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"timed out waiting for {what}")


def expect(what, actual, wanted):
    if actual != wanted:
        sys.exit(f"{what}: {actual!r}, wanted {wanted!r}")
    print(f"ok: {what}")


app = wait_for("the program on the accessibility bus", find_app)
for role, name in [("text", "Документ"), ("text", "Результат"), ("menu item", "Файл"),
                   ("menu item", "Обработка"), ("menu item", "Помощь")]:
    find(app, role, name)
print("ok: panes and menus are named")

document = find(app, "text", "Документ")
document.queryEditableText().setTextContents("кот сидит\nскот\nна котёл\nКот\n\nкот")
wait_for("line breaks made CR LF", lambda: "\r\n" in text_of(document))
expect("document text", text_of(document), "кот сидит\r\nскот\r\nна котёл\r\nКот\r\n\r\nкот")

press(find(app, "menu item", "Начать обработку"))
word = find(app, "text", "Искомое слово")
wait_for("the word field shown", lambda: word.getState().contains(pyatspi.STATE_SHOWING))
word.queryEditableText().setTextContents("кот")
press(find(app, "push button", "ОК"))
result = find(app, "text", "Результат")
wait_for("the result", lambda: text_of(result))
expect("result text", text_of(result), "кот сидит\r\nна котёл\r\nкот\r\n")

# Open through the real file dialog: the save question first, since the text is unsaved.
path = os.environ["KVARNEL_SMOKE_FILE"]
press(find(app, "menu item", "Открыть"))
question = wait_for("the save question", lambda: next(
    (n for n in nodes(app) if n.getRoleName() in ("alert", "dialog") and n.name == "Information"), None))
press(next(n for n in nodes(question) if n.getRoleName() == "push button" and n.name == "No"))
wait_for("the open dialog", lambda: next(
    (n for n in nodes(app) if n.getRoleName() in ("dialog", "file chooser") and n.name == "Открытие файла"), None))
subprocess.run(["xdotool", "type", "--delay", "10", path], check=True)
subprocess.run(["xdotool", "key", "Return"], check=True)
wait_for("the file shown", lambda: text_of(document) == "alpha cat\r\nbeta\r\n")
print("ok: opened through the file dialog")
print("a11y smoke: all checks passed")
