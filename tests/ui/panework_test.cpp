// The pane's whole-text work on a worker: a long copy, cut, paste or drop gives what a short
// one gives, behind a progress box with its caption, while a short one shows none; a cancel
// leaves the text, the selection, the history, the clipboard and OnChange as they were.
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/textbuffer.h"
#include "platform/longwork.h"
#include "platform/memo.h"
#include "platform/memoclipboard.h"
#include "platform/memoeditor.h"
#include "platform/panefont.h"
#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;

const TextEncoding kEncodings[] = {TextEncoding::Windows1251, TextEncoding::Utf8};

// Lines of what the conversions treat apart (letters of two bytes in UTF-8, of four, a
// malformed byte, CR LF) to past size bytes.
QByteArray largeDocument(TextEncoding encoding, std::size_t size) {
  const QByteArray line =
      encoding == TextEncoding::Utf8 ? QByteArray("кот \xff пёс 😀 € ж\r\n") : cp1251("кот пёс € ж\r\n") + "\x98\r\n";
  QByteArray document;
  while (std::size_t(document.size()) < size) document += line;
  return document;
}

// Text from another program past size units: LF breaks, a CR alone, characters the code
// page lacks, a surrogate pair.
QString largeText(qsizetype size) {
  const QString line = QStringLiteral("кот\n中 😀 €\r");
  QString text;
  while (text.size() < size) text += line;
  return text;
}

// What other programs get of a pane's text: its characters, each CR LF one LF.
QString lfText(const TextBuffer &buffer) {
  const QString units = buffer.utf16Text(0, buffer.size());
  QString out;
  for (qsizetype i = 0; i < units.size(); ++i)
    if (!(units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n')) out += units[i];
  return out;
}

QByteArray exactOf(TextEncoding encoding, const QByteArray &bytes) {
  return (encoding == TextEncoding::Utf8 ? "u" : "w") + bytes;
}

QByteArray paneBytesOf(const QString &text, TextEncoding encoding) {
  const std::string bytes = encodeForPane(text, encoding);
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

const std::size_t kLarge = std::size_t(kLongTransfer) + 4096;

class PaneWork : public ::testing::Test {
 protected:
  PaneWork() {
    setLongWorkBoxDelay(0ms);  // every long work shows its box
    // The pane is not shown: painting it would start Qt's own threads, whose locks
    // ThreadSanitizer does not see in a Qt not built with it.
    memo.resize(400, 300);
  }
  ~PaneWork() override { setLongWorkBoxDelay(savedDelay); }

  QStringList captions() const {
    QStringList out;
    for (const ShownProgress &box : dialogs.progressBoxes()) out << box.caption;
    return out;
  }
  static const QMimeData *clip() { return QApplication::clipboard()->mimeData(); }
  void drop(const QString &text, TextPos pos) { dropText(memo, text, pos); }

  std::chrono::milliseconds savedDelay = longWorkBoxDelay();
  ScriptedDialogs dialogs;
  TMemo memo;
};

TEST_F(PaneWork, LongWorkGivesWhatShortWorkGivesBehindABoxOfItsOwn) {
  const QString text = largeText(qsizetype(kLarge));
  for (TextEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding == TextEncoding::Utf8 ? "UTF-8" : "Windows-1251");
    const QByteArray document = largeDocument(encoding, kLarge);
    memo.SetEncoding(encoding);

    // A text as it was set lies in one run; an edit in the middle cuts it into several.
    memo.SetText(document);
    memo.SetSelection(document.size() / 2 - 2, document.size() / 2 - 2);
    typeText(&memo, QStringLiteral("x"));
    const QByteArray edited = memo.Text();
    for (const bool typedIn : {true, false}) {
      if (!typedIn) memo.SetText(document);
      const QByteArray &copied = typedIn ? edited : document;
      dialogs.clear();
      memo.SelectAll();
      memo.Copy();
      EXPECT_EQ(captions(), QStringList{QStringLiteral("Копирование")});
      EXPECT_TRUE(clip()->text() == lfText(memo.Buffer()));
      EXPECT_TRUE(clip()->data(kPaneBytesMime) == exactOf(encoding, copied));
    }

    // The pane's own bytes go in as they are: nothing to convert, but the edit is made on
    // the worker, and so are an undo and a redo that take many bytes away or put them back.
    dialogs.clear();
    memo.SetText("ab");
    memo.SetSelection(1, 1);
    memo.Paste();
    EXPECT_EQ(captions(), QStringList{QStringLiteral("Вставка")});
    EXPECT_TRUE(memo.Text() == "a" + document + "b");
    EXPECT_EQ(memo.Caret(), 1 + document.size());
    // Held once: the blocks read the text the history keeps where it lies, in a run or two,
    // instead of copies of their own.
    EXPECT_LE(memo.Buffer().heldRuns(1, 1 + document.size()).runs.size(), 3u);
    memo.Undo();
    EXPECT_EQ(memo.Text(), "ab");
    EXPECT_EQ(memo.Caret(), 1);
    memo.Redo();
    EXPECT_TRUE(memo.Text() == "a" + document + "b");
    EXPECT_EQ(captions(), (QStringList{QStringLiteral("Вставка"), QStringLiteral("Отмена изменения"),
                                       QStringLiteral("Повтор изменения")}));

    dialogs.clear();
    memo.SetText(document);
    memo.SelectAll();
    memo.Cut();
    EXPECT_EQ(captions(), QStringList{QStringLiteral("Вырезание")});
    EXPECT_TRUE(memo.Text().isEmpty());
    EXPECT_TRUE(clip()->data(kPaneBytesMime) == exactOf(encoding, document));
    memo.Undo();
    EXPECT_TRUE(memo.Text() == document);
    EXPECT_LE(memo.Buffer().heldRuns(0, document.size()).runs.size(), 3u);
    EXPECT_EQ(captions(), (QStringList{QStringLiteral("Вырезание"), QStringLiteral("Отмена изменения")}));
    memo.Redo();
    EXPECT_TRUE(memo.Text().isEmpty());
    EXPECT_EQ(captions(), (QStringList{QStringLiteral("Вырезание"), QStringLiteral("Отмена изменения"),
                                       QStringLiteral("Повтор изменения")}));
    EXPECT_EQ(memo.Buffer().checkInvariants(), "");

    // Text from another program: made the pane's bytes on the worker, put in on the window's
    // thread as one edit.
    const QByteArray pasted = paneBytesOf(text, encoding);
    QApplication::clipboard()->setText(text);
    dialogs.clear();
    memo.SetText("ab");
    memo.SetSelection(1, 1);
    memo.Paste();
    EXPECT_EQ(captions(), QStringList{QStringLiteral("Вставка")});
    EXPECT_TRUE(memo.Text() == "a" + pasted + "b");
    EXPECT_EQ(memo.Caret(), 1 + pasted.size());
    memo.Undo();
    EXPECT_EQ(memo.Text(), "ab");

    dialogs.clear();
    memo.SetText("abcdef");
    drop(text, 3);
    EXPECT_EQ(captions(), QStringList{QStringLiteral("Вставка")});
    EXPECT_TRUE(memo.Text() == "abc" + pasted + "def");

    // Short work: no box at all.
    dialogs.clear();
    memo.SetText("ab\r\ncd");
    memo.SelectAll();
    memo.Copy();
    EXPECT_EQ(clip()->text(), QStringLiteral("ab\ncd"));
    QApplication::clipboard()->setText(QStringLiteral("x\ny"));
    memo.Paste();
    drop(QStringLiteral("z"), 0);
    EXPECT_EQ(memo.Text(), "zx\r\ny");
    EXPECT_EQ(captions(), QStringList{});
  }
}

TEST_F(PaneWork, ACancelLeavesTheTextTheSelectionTheHistoryAndTheClipboardAsTheyWere) {
  const QString text = largeText(qsizetype(kLarge));
  enum class Clip { Short, LongText, LongPaneBytes };  // what the clipboard holds
  struct Case {
    const char *caption;
    Clip clip;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"Копирование", Clip::Short, [this] { memo.Copy(); }}, {"Вырезание", Clip::Short, [this] { memo.Cut(); }},
      {"Вставка", Clip::LongText, [this] { memo.Paste(); }}, {"Вставка", Clip::LongPaneBytes, [this] { memo.Paste(); }},
      {"Вставка", Clip::Short, [&] { drop(text, 0); }},
  };
  for (TextEncoding encoding : kEncodings) {
    memo.SetEncoding(encoding);
    const QByteArray document = largeDocument(encoding, kLarge);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.caption);
      memo.SetText(document);
      memo.SetSelection(0, 0);
      typeText(&memo, QStringLiteral("x"));  // something to undo
      const QByteArray before = memo.Text();
      memo.SetSelection(1, before.size() - 2);
      if (c.clip == Clip::LongPaneBytes) {
        auto *mime = new QMimeData;
        mime->setData(kPaneBytesMime, exactOf(encoding, document));
        QApplication::clipboard()->setMimeData(mime);
      } else {
        QApplication::clipboard()->setText(c.clip == Clip::LongText ? text : QStringLiteral("old"));
      }
      const QMimeData *clipBefore = clip();
      const QString clipText = clipBefore->text();
      QSignalSpy changes(&memo, &TMemo::OnChange);
      dialogs.clear();
      dialogs.cancelProgressAsShown();

      c.run();

      EXPECT_EQ(captions(), QStringList{QString::fromUtf8(c.caption)});
      EXPECT_TRUE(dialogs.scriptUsed());
      EXPECT_TRUE(memo.Text() == before);
      EXPECT_EQ(memo.Anchor(), 1);
      EXPECT_EQ(memo.Caret(), before.size() - 2);
      EXPECT_EQ(changes.count(), 0);
      EXPECT_EQ(clip(), clipBefore);
      EXPECT_TRUE(clip()->text() == clipText);
      EXPECT_FALSE(memo.CanRedo());
      memo.Undo();  // the history holds the typing, and nothing after it
      EXPECT_TRUE(memo.Text() == document);
      EXPECT_FALSE(memo.CanUndo());
    }
  }
}

// Delete, Backspace, a letter, Enter, an input method's text and an assistive technology's
// edit over a huge selection remove it on a worker behind "Удаление": the text and the caret
// are what the same edit of a plain string gives, one undo restores the text and the
// selection, a redo makes the edit again, and OnChange comes once each. Cancelled, the text,
// the selection, the history and OnChange stay as they were.
TEST_F(PaneWork, AnEditOverAHugeSelectionIsMadeOnAWorker) {
  struct Case {
    const char *name;
    QString inserted;
    std::function<void(TMemo &)> run;
  };
  const auto key = [](Qt::Key k) { return [k](TMemo &m) { QTest::keyClick(&m, k); }; };
  const Case cases[] = {
      {"Delete", "", key(Qt::Key_Delete)},
      {"Backspace", "", key(Qt::Key_Backspace)},
      {"a letter", "x", [](TMemo &m) { typeText(&m, QStringLiteral("x")); }},
      {"Enter", "\r\n", key(Qt::Key_Return)},
      {"an input method's text", QString::fromUtf8("中"),
       [](TMemo &m) {
         QInputMethodEvent commit;
         commit.setCommitString(QString::fromUtf8("中"));
         QApplication::sendEvent(&m, &commit);
       }},
      {"an assistive technology's edit", "q",
       [](TMemo &m) {
         m.ReplaceAsUser(std::min(m.Anchor(), m.Caret()), std::max(m.Anchor(), m.Caret()), QStringLiteral("q"));
       }},
  };
  for (TextEncoding encoding : kEncodings) {
    memo.SetEncoding(encoding);
    const QByteArray document = largeDocument(encoding, kLarge);
    for (const Case &c : cases) {
      for (const bool cancel : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (cancel ? ", cancelled" : "") +
                     (encoding == TextEncoding::Utf8 ? ", UTF-8" : ", Windows-1251"));
        memo.SetText(document);
        memo.SetSelection(0, 0);
        typeText(&memo, QStringLiteral("y"));  // something to undo before it
        const QByteArray before = memo.Text();
        const TextPos anchor = 1, caret = before.size() - 2;
        memo.SetSelection(anchor, caret);
        QSignalSpy changes(&memo, &TMemo::OnChange);
        dialogs.clear();
        if (cancel) dialogs.cancelProgressAsShown();

        c.run(memo);

        EXPECT_EQ(captions(), QStringList{QStringLiteral("Удаление")});
        if (cancel) {
          EXPECT_TRUE(dialogs.scriptUsed());
          EXPECT_TRUE(memo.Text() == before);
          EXPECT_EQ(memo.Anchor(), anchor);
          EXPECT_EQ(memo.Caret(), caret);
          EXPECT_EQ(changes.count(), 0);
          EXPECT_FALSE(memo.CanRedo());
          memo.Undo();  // the typing, and nothing after it
          EXPECT_TRUE(memo.Text() == document);
          EXPECT_FALSE(memo.CanUndo());
          continue;
        }
        const QByteArray inserted = paneBytesOf(c.inserted, encoding);
        const QByteArray after = before.left(anchor) + inserted + before.mid(caret);
        EXPECT_TRUE(memo.Text() == after);
        EXPECT_EQ(memo.Anchor(), anchor + inserted.size());
        EXPECT_EQ(memo.Caret(), anchor + inserted.size());
        EXPECT_EQ(changes.count(), 1);
        EXPECT_EQ(memo.Buffer().checkInvariants(), "");
        memo.Undo();
        EXPECT_TRUE(memo.Text() == before);
        EXPECT_EQ(memo.Anchor(), anchor);
        EXPECT_EQ(memo.Caret(), caret);
        memo.Redo();
        EXPECT_TRUE(memo.Text() == after);
        EXPECT_EQ(memo.Caret(), anchor + inserted.size());
        EXPECT_EQ(changes.count(), 3);
        EXPECT_EQ(captions(), (QStringList{QStringLiteral("Удаление"), QStringLiteral("Отмена изменения"),
                                           QStringLiteral("Повтор изменения")}));
        // Below the bound an edit is made at once, without a box.
        dialogs.clear();
        memo.SetSelection(0, 1);
        QTest::keyClick(&memo, Qt::Key_Delete);
        EXPECT_TRUE(memo.Text() == after.mid(1));
        EXPECT_EQ(captions(), QStringList{});
      }
    }
  }
}

// What a long edit gives back (the document it removed, its blocks) goes back to the system
// on a thread of its own, not behind a box of its own that the user would wait for; the
// edit, its undo and its redo show their own boxes alone.
// Отмена pressed while the last of a long edit is made, past the work's last question, with
// its box still standing, cancels the edit too: a Delete, and an undo, leave the text, the
// selection and the history as they were.
TEST_F(PaneWork, AnOtmenaAtTheVeryEndOfALongEditCancelsIt) {
  const QByteArray document = largeDocument(TextEncoding::Windows1251, kLarge);
  memo.SetText(document);
  memo.SelectAll();
  dialogs.clear();
  dialogs.cancelProgressAtShare(1.0);
  QTest::keyClick(&memo, Qt::Key_Delete);
  EXPECT_TRUE(dialogs.scriptUsed());
  EXPECT_EQ(captions(), QStringList{QStringLiteral("Удаление")});
  EXPECT_TRUE(memo.Text() == document);
  EXPECT_EQ(memo.Anchor(), 0);
  EXPECT_EQ(memo.Caret(), document.size());
  EXPECT_FALSE(memo.CanUndo());

  dialogs.clear();
  QTest::keyClick(&memo, Qt::Key_Delete);
  ASSERT_TRUE(memo.Text().isEmpty());
  dialogs.cancelProgressAtShare(1.0);
  memo.Undo();
  EXPECT_TRUE(dialogs.scriptUsed());
  EXPECT_TRUE(memo.Text().isEmpty());
  EXPECT_TRUE(memo.CanUndo());
  EXPECT_FALSE(memo.CanRedo());
  EXPECT_EQ(memo.Buffer().checkInvariants(), "");
}

TEST_F(PaneWork, WhatALongEditGivesBackGoesWithoutABox) {
  QByteArray document = largeDocument(TextEncoding::Windows1251, (std::size_t(64) << 20) + 4096);
  memo.SetText(document);
  // Edited here and there, so that the removed text is copied from many runs of it.
  for (const qsizetype near : {qsizetype(0), document.size() / 3, document.size() / 2, document.size() - 40}) {
    const qsizetype at = document.indexOf("\r\n", near) + 2;  // a line's start
    memo.SetSelection(at, at);
    QTest::keyClicks(&memo, "q");
    document.insert(at, 'q');
  }
  ASSERT_TRUE(memo.Text() == document);
  memo.SelectAll();
  dialogs.clear();
  QTest::keyClick(&memo, Qt::Key_Delete);
  EXPECT_TRUE(memo.Text().isEmpty());
  EXPECT_EQ(captions(), QStringList{QStringLiteral("Удаление")});
  memo.Undo();
  EXPECT_TRUE(memo.Text() == document);
  memo.Redo();
  EXPECT_TRUE(memo.Text().isEmpty());
  EXPECT_EQ(captions(), (QStringList{QStringLiteral("Удаление"), QStringLiteral("Отмена изменения"),
                                     QStringLiteral("Повтор изменения")}));
  EXPECT_EQ(memo.Buffer().checkInvariants(), "");
}

// An undo or a redo that puts many bytes back, cancelled, leaves the text, the selection
// and the history as they were.
TEST_F(PaneWork, ACancelledUndoOrRedoChangesNothing) {
  for (TextEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding == TextEncoding::Utf8 ? "UTF-8" : "Windows-1251");
    memo.SetEncoding(encoding);
    const QByteArray document = largeDocument(encoding, kLarge);
    // The undo of a long cut, and the redo of a long paste (whose undo puts nothing back).
    for (const bool undo : {true, false}) {
      SCOPED_TRACE(undo ? "undo" : "redo");
      memo.SetText(undo ? document : QByteArray("ab"));
      if (undo) {
        memo.SelectAll();
        memo.Cut();
      } else {
        auto *mime = new QMimeData;
        mime->setData(kPaneBytesMime, exactOf(encoding, document));
        QApplication::clipboard()->setMimeData(mime);
        memo.SetSelection(1, 1);
        memo.Paste();
        memo.Undo();
      }
      const QByteArray before = memo.Text();
      ASSERT_EQ(before, undo ? QByteArray() : QByteArray("ab"));
      const TextPos anchor = memo.Anchor(), caret = memo.Caret();
      QSignalSpy changes(&memo, &TMemo::OnChange);
      dialogs.clear();
      dialogs.cancelProgressAsShown();
      undo ? memo.Undo() : memo.Redo();
      EXPECT_EQ(captions(),
                QStringList{undo ? QStringLiteral("Отмена изменения") : QStringLiteral("Повтор изменения")});
      EXPECT_TRUE(memo.Text() == before);
      EXPECT_EQ(memo.Anchor(), anchor);
      EXPECT_EQ(memo.Caret(), caret);
      EXPECT_EQ(changes.count(), 0);
      EXPECT_EQ(memo.CanUndo(), undo);
      EXPECT_EQ(memo.CanRedo(), !undo);
      // And once more, not cancelled.
      undo ? memo.Undo() : memo.Redo();
      EXPECT_TRUE(memo.Text() == (undo ? document : "a" + document + "b"));
    }
  }
}

// Counts what an editor tells its listeners.
class Told : public MemoEditor::Listener {
 public:
  void textChanged(const TextChange &) override { ++changes; }
  void selectionChanged(TextPos, TextPos) override { ++moves; }
  int changes = 0, moves = 0;
};

// A drag-move inside a pane is one edit that rewrites the stretch between the old place and
// the new: forward and backward, of a long text and of a short one carried far, made on a
// worker behind "Вставка" once the stretch is long and at once otherwise. It moves the text,
// selects it where it went, and one undo takes it back. A cancel before the work begins,
// while the text is gathered and while the edit is made leaves the text, the selection and
// the history as they were, and tells the listeners nothing.
TEST_F(PaneWork, ADragMoveIsOneEditMadeOnAWorkerWhenLong) {
  std::string document;
  for (int i = 0; document.size() < kLarge + (std::size_t(2) << 20); ++i)
    document += "line " + std::to_string(i) + " кот\r\n";
  const auto at = [&](std::size_t fraction) { return TextPos(document.size() * fraction / 8 / 2 * 2); };
  // Positions on line starts, so that no CR LF is cut.
  const auto lineStart = [&](TextPos pos) { return TextPos(document.rfind('\n', std::size_t(pos)) + 1); };
  struct Case {
    const char *what;
    TextPos from, to, target;
    bool long_;
  };
  const Case cases[] = {
      {"a long text forward", lineStart(8), lineStart(at(6)), TextPos(document.size()), true},
      {"a long text backward", lineStart(at(2)), TextPos(document.size()), 0, true},
      {"a short text far forward", lineStart(10), lineStart(40), lineStart(at(7)), true},
      {"a short text far backward", lineStart(at(7)), lineStart(at(7)) + 30, lineStart(100), true},
      {"a short text near", lineStart(1000), lineStart(1100), lineStart(3000), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const bool forward = c.target > c.to;
    std::string moved = document;
    const std::string part = document.substr(std::size_t(c.from), std::size_t(c.to - c.from));
    moved.insert(std::size_t(c.target), part);
    moved.erase(std::size_t(forward ? c.from : c.from + (c.to - c.from)), part.size());
    const TextPos landed = forward ? c.target - (c.to - c.from) : c.target;

    MemoEditor editor(TextEncoding::Utf8);
    Told told;
    editor.addListener(&told);
    editor.assign(std::string(document), TextEncoding::Utf8, false);
    editor.replace(0, 0, "x", EditHistory::Kind::Typing);  // something to undo
    editor.select(c.from + 1, c.to + 1);
    const std::string before = editor.text().bytes(0, editor.text().size());

    for (const double share : {0.0, 0.05, 0.6}) {
      if (!c.long_) break;
      SCOPED_TRACE("cancelled at " + std::to_string(share));
      dialogs.clear();
      if (share == 0) {
        dialogs.cancelProgressAsShown();
      } else {
        dialogs.cancelProgressAtShare(share);
      }
      told = Told();
      EXPECT_THROW(editor.moveText(c.from + 1, c.to + 1, c.target + 1, QStringLiteral("Вставка")), WorkCancelled);
      EXPECT_EQ(captions(), QStringList{QStringLiteral("Вставка")});
      EXPECT_TRUE(dialogs.scriptUsed());
      EXPECT_TRUE(editor.text() == before);
      EXPECT_EQ(editor.anchor(), c.from + 1);
      EXPECT_EQ(editor.caret(), c.to + 1);
      EXPECT_EQ(told.changes + told.moves, 0);
      EXPECT_FALSE(editor.canRedo());
    }

    dialogs.clear();
    EXPECT_TRUE(editor.moveText(c.from + 1, c.to + 1, c.target + 1, QStringLiteral("Вставка")));
    EXPECT_EQ(captions(), c.long_ ? QStringList{QStringLiteral("Вставка")} : QStringList{});
    EXPECT_TRUE(editor.text() == "x" + moved);
    EXPECT_EQ(editor.anchor(), landed + 1);
    EXPECT_EQ(editor.caret(), landed + 1 + (c.to - c.from));
    EXPECT_EQ(editor.text().checkInvariants(), "");
    editor.undo();
    EXPECT_TRUE(editor.text() == before);
    editor.undo();
    EXPECT_TRUE(editor.text() == document);
    EXPECT_FALSE(editor.canUndo());
    editor.redo();
    editor.redo();
    EXPECT_TRUE(editor.text() == "x" + moved);
  }
  // Nowhere to go: onto the range itself, or from an empty one.
  MemoEditor editor(TextEncoding::Utf8);
  editor.assign("abcdef", TextEncoding::Utf8, false);
  for (const TextPos target : {1, 2, 4}) EXPECT_FALSE(editor.moveText(1, 4, target, QStringLiteral("Вставка")));
  EXPECT_FALSE(editor.moveText(2, 2, 5, QStringLiteral("Вставка")));
  EXPECT_TRUE(editor.text() == "abcdef");
  EXPECT_FALSE(editor.canUndo());
}

// A worker that meets a character first measures it with fonts of its own (Qt's font
// objects are not to be shared between threads), and gets what the window's thread gets;
// the table it fills may outlive the pane's font.
TEST_F(PaneWork, WorkersMeasureWithFontsOfTheirOwnWhatTheWindowMeasures) {
  const char32_t characters[] = {U'a', U' ', U'\t',  U'ж',   U'€',   U'中',   U'😀',
                                 0x01, 0x7F, 0x200B, 0x0301, 0xE000, 0x10FFFF};
  for (const QFont &font : {memo.font(), QFont(QStringLiteral("DejaVu Sans"), 13),
                            QFont(QStringLiteral("Liberation Serif"), 9, QFont::Bold, true)}) {
    SCOPED_TRACE(font.toString().toStdString());
    const PaneFont here(font);
    std::shared_ptr<const AdvanceTable> table;
    {
      const PaneFont there(font);
      table = there.advances();
    }
    std::vector<AdvanceTable::Entry> measured;
    std::thread worker([&] {
      for (const char32_t c : characters) measured.push_back(table->entry(c));
    });
    worker.join();
    ASSERT_EQ(measured.size(), std::size(characters));
    for (std::size_t i = 0; i < measured.size(); ++i) {
      const AdvanceTable::Entry mine = here.advances()->entry(characters[i]);
      EXPECT_EQ(measured[i].advance, mine.advance) << std::hex << quint32(characters[i]);
      EXPECT_EQ(measured[i].tag, mine.tag) << std::hex << quint32(characters[i]);
    }
  }
}

}  // namespace
