"""Listens to the text events of every program on the accessibility bus until killed, and
asks what a screen reader asks on each: after a caret move the caret's offset, the
character count and the line, word and character at the caret; after a change of the text
the count, the caret and the changed text.

Started by scripts/a11y/listening.sh; writes "listening" to the file given once its
listeners are registered.
"""
import sys

import pyatspi


def on_caret(event):
    try:
        text = event.source.queryText()
        offset = text.caretOffset
        text.characterCount
        for boundary in (pyatspi.TEXT_BOUNDARY_LINE_START, pyatspi.TEXT_BOUNDARY_WORD_START,
                         pyatspi.TEXT_BOUNDARY_CHAR):
            text.getTextAtOffset(offset, boundary)
    except Exception:
        pass


def on_text(event):
    try:
        text = event.source.queryText()
        text.characterCount
        text.caretOffset
        text.getText(event.detail1, event.detail1 + event.detail2)
    except Exception:
        pass


def on_event(event):
    pass


pyatspi.Registry.registerEventListener(on_caret, "object:text-caret-moved")
pyatspi.Registry.registerEventListener(on_text, "object:text-changed")
pyatspi.Registry.registerEventListener(
    on_event, "object:text-selection-changed", "object:state-changed", "focus:", "object:property-change")
with open(sys.argv[1], "w") as ready:
    ready.write("listening\n")
pyatspi.Registry.start()
