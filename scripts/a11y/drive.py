"""Starts the program and drives it over AT-SPI, as a screen reader user would, and checks it.

Run by session.sh (scripts/a11y-smoke, the suite's a11y.smoke) inside a D-Bus session with
the accessibility bus running. Exits non-zero on the first check that fails.
"""
import os
import subprocess
import time

import pyatspi

from realwindow import Program, expect, find, nodes, press, text_of, wait_for

# libatspi gives up on an answer after 800 ms; with the whole suite running beside it the
# program can take longer while it opens a file.
pyatspi.setTimeout(10000, 15000)

path = os.path.join(os.environ["KVARNEL_WORK"], "doc.txt")
with open(path, "wb") as f:
    f.write(b"alpha cat\r\nbeta\r\n")
program = Program()
app = program.app
for role, name in [("text", "Документ"), ("text", "Результат"), ("menu item", "Файл"),
                   ("menu item", "Обработка"), ("menu item", "Помощь"),
                   # the processing panel is a group inside the window, not a "frame" (a window)
                   ("panel", "Обработка")]:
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

# What screen readers ask of the text, some with the arguments hostile clients send.
text = document.queryText()
edit = document.queryEditableText()
edit.insertText(0, "ab", 40)  # a length past the text's end
wait_for("the insertion", lambda: text_of(document).startswith("ab"))
expect("text inserted with a longer length", text_of(document), "abalpha cat\r\nbeta\r\n")
expect("the word at a space", tuple(text.getTextAtOffset(7, pyatspi.TEXT_BOUNDARY_WORD_START)), ("abalpha ", 0, 8))
expect("the word after a line break", tuple(text.getTextAfterOffset(11, pyatspi.TEXT_BOUNDARY_WORD_START)),
       ("beta\r\n", 13, 19))
x, y, width, height = text.getCharacterExtents(4, pyatspi.DESKTOP_COORDS)
expect("the character under a point at 80 % of its width",
       text.getOffsetAtPoint(x + width * 4 // 5, y + height // 2, pyatspi.DESKTOP_COORDS), 4)
start = time.time()
box = text.getRangeExtents(0, 1 << 20, pyatspi.DESKTOP_COORDS)
expect("the extents of a range far past the text hold the text", box[2] > 0 and box[3] > 0, True)
print(f"ok: ... answered in {time.time() - start:.2f} s")
edit.cutText(0, 2)
wait_for("the cut", lambda: text_of(document) == "alpha cat\r\nbeta\r\n")
edit.pasteText(5)
wait_for("the paste", lambda: text_of(document) == "alphaab cat\r\nbeta\r\n")
print("ok: cut and pasted over the bus")
print("a11y smoke: all checks passed")
