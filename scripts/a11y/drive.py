"""Starts the program and drives it over AT-SPI, as a screen reader user would, and checks it.

Run by session.sh (scripts/a11y-smoke, the suite's a11y.smoke) inside a D-Bus session with
the accessibility bus running. Exits non-zero on the first check that fails.
"""
import os
import subprocess

import pyatspi

from realwindow import Program, expect, find, nodes, press, text_of, wait_for

path = os.path.join(os.environ["KVARNEL_WORK"], "doc.txt")
with open(path, "wb") as f:
    f.write(b"alpha cat\r\nbeta\r\n")
program = Program()
app = program.app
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
