// Where things are in a text pane, as the user and an input method see them: the word
// under the pointer, the ink of glyphs taller than their line, the boxes of hex codes, the
// text around the caret.
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <QInputMethodEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include "platform/memo.h"
#include "platform/memoclipboard.h"
#include "platform/panefont.h"
#include "support/fixtures.h"

namespace {

class PaneView : public ::testing::Test {
 protected:
  PaneView() {
    memo.SetEncoding(TextEncoding::Windows1251);
    memo.resize(400, 300);
    memo.show();
    memo.setFocus();
  }
  QByteArray selected() const {
    const TextPos from = std::min(memo.Anchor(), memo.Caret());
    const TextPos to = std::max(memo.Anchor(), memo.Caret());
    const std::string bytes = memo.Buffer().bytes(from, to);
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
  }
  // A point at 80 % of the width of the character at pos: on its right half.
  QPoint rightHalfOf(TextPos pos) const {
    const QRect r = memo.CharacterRect(pos);
    return QPoint(r.left() + r.width() * 4 / 5, r.center().y());
  }
  void send(QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(at), memo.viewport()->mapToGlobal(QPointF(at)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(memo.viewport(), &event);
  }
  // Press, release, and the press of a double click at point, the button kept down.
  void doubleClickAndHold(QPoint at) {
    send(QEvent::MouseButtonPress, at, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, at, Qt::NoButton);
    send(QEvent::MouseButtonDblClick, at, Qt::LeftButton);
  }

  TMemo memo;
};

TEST_F(PaneView, ADoubleClickPicksTheWordUnderThePointer) {
  struct Case {
    const char *text;          // UTF-8; the pane holds it as Windows-1251
    const char *clickedAfter;  // the text before the character clicked on its right half
    const char *word;
  };
  // A line with a tab is drawn glyph by glyph; one without, by Qt's layout.
  const std::vector<Case> cases = {
      {"alpha beta", "alph", "alpha"},
      {"alpha beta\t", "alph", "alpha"},
      {"дельта кот", "дельт", "дельта"},
      {"дельта кот\t", "дельт", "дельта"},
      {"a, b", "a", ","},
      {"a, b\t", "a", ","},
      {"x-y z", "x", "-"},
      {"x-y z\t", "x", "-"},
      {"one two", "one tw", "two"},
      {"one two\t", "one tw", "two"},
  };
  for (const Case &c : cases) {
    memo.SetText(cp1251(c.text));
    QApplication::processEvents();
    const QPoint at = rightHalfOf(cp1251(c.clickedAfter).size());
    QTest::mouseDClick(memo.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(selected(), cp1251(c.word)) << c.text;
    QTest::qWait(QApplication::doubleClickInterval() + 20);  // no triple click next
  }
}

TEST_F(PaneView, DraggingAfterADoubleClickAddsTheWordsUnderThePointer) {
  for (const char *text : {"alpha beta gamma", "alpha beta gamma\t"}) {
    memo.SetText(text);
    QApplication::processEvents();
    doubleClickAndHold(rightHalfOf(1));
    EXPECT_EQ(selected(), "alpha") << text;
    send(QEvent::MouseMove, rightHalfOf(9), Qt::LeftButton);  // the last letter of «beta»
    EXPECT_EQ(selected(), "alpha beta") << text;
    send(QEvent::MouseButtonRelease, rightHalfOf(9), Qt::NoButton);
    QTest::qWait(QApplication::doubleClickInterval() + 20);
  }
}

TEST_F(PaneView, PositionsFollowEveryChangeOfALaidOutLine) {
  memo.SetText("ab\r\nwide line");
  const int endOfAb = memo.CharacterRect(2).left();
  // The first line's layout is asked for by its number before and after each change.
  memo.Lines->Delete(0);
  const int endOfWide = memo.CharacterRect(memo.Buffer().lineEnd(0)).left();
  EXPECT_GT(endOfWide, endOfAb);
  memo.SetSelection(0, 0);
  QTest::keyClicks(&memo, "xx");
  EXPECT_GT(memo.CharacterRect(memo.Buffer().lineEnd(0)).left(), endOfWide);
  memo.Undo();
  EXPECT_EQ(memo.CharacterRect(memo.Buffer().lineEnd(0)).left(), endOfWide);
}

TEST_F(PaneView, ARepaintOfOneLineKeepsTheInkOfItsNeighbours) {
  memo.SetEncoding(TextEncoding::Utf8);
  memo.clearFocus();
  const int height = memo.CharacterRect(0).height();
  // Marks stacked on a letter of the second line reach up into the first line's box.
  const QByteArray tall = QByteArray("x\r\na") + QByteArray("\xcc\x81").repeated(8);
  auto render = [&](const QByteArray &text) {
    memo.SetText(text);
    QImage image(memo.viewport()->size(), QImage::Format_RGB32);
    memo.viewport()->render(&image);
    return image;
  };
  const QRect firstLine(0, 0, memo.viewport()->width(), height);
  const QImage plain = render("x\r\na").copy(firstLine);
  const QImage full = render(tall);
  ASSERT_NE(full.copy(firstLine), plain) << "the marks do not reach the first line";

  // Only the first line's box repainted, as a caret blink there does.
  QImage partial(memo.viewport()->size(), QImage::Format_RGB32);
  partial.fill(Qt::black);
  memo.viewport()->render(&partial, QPoint(), QRegion(firstLine));
  EXPECT_EQ(partial.copy(firstLine), full.copy(firstLine));
}

TEST_F(PaneView, EveryHexBoxHoldsItsDigits) {
  // The panes' font at the window's sizes (a letter such as F is wider than a digit there),
  // and the default one.
  for (const QFont &paneFont :
       {QFont(QStringLiteral("Liberation Sans"), 18), QFont(QStringLiteral("Liberation Sans"), 8), memo.font()}) {
    const PaneFont font(paneFont);
    const QFontMetricsF metrics(font.hexFont());
    for (const char32_t c : {U'\0', U'\x1f', U'\x7f', U'\x9f', U'\u200b', U'\u202e', U'\ufeff'}) {
      const PaneFont::Look look = font.look(c, false);
      ASSERT_EQ(look.kind, PaneFont::Kind::HexBox) << quint32(c);
      const QRectF box = font.hexBox(look, 0, 0);
      const QRectF ink = metrics.tightBoundingRect(PaneFont::hexCode(c));
      EXPECT_LT(ink.width(), box.width()) << paneFont.family().toStdString() << " " << paneFont.pointSize() << " "
                                          << PaneFont::hexCode(c).toStdString();
    }
  }
}

TEST_F(PaneView, AnInputMethodSeesTheSelectionAsPartOfTheSurroundingText) {
  memo.SetEncoding(TextEncoding::Utf8);
  // Two bytes per character, so that bytes and UTF-16 units differ.
  const QByteArray line = QByteArray("д").repeated(3000);
  memo.SetText(line + "\r\n" + line);
  struct Case {
    TextPos anchor;
    TextPos caret;
  };
  for (const Case c :
       {Case{0, 6000}, Case{6000, 0}, Case{100, 300}, Case{0, 6002 + 6000}, Case{5000, 7000}, Case{2000, 2000}}) {
    memo.SetSelection(c.anchor, c.caret);
    const QString surrounding = memo.inputMethodQuery(Qt::ImSurroundingText).toString();
    const int cursor = memo.inputMethodQuery(Qt::ImCursorPosition).toInt();
    const int anchor = memo.inputMethodQuery(Qt::ImAnchorPosition).toInt();
    EXPECT_EQ(memo.inputMethodQuery(Qt::ImCurrentSelection).toString(),
              surrounding.mid(std::min(cursor, anchor), std::abs(cursor - anchor)))
        << c.anchor << "-" << c.caret;
  }
}

// A paste into a pane not shown yet, short or long (made on a worker), the pane a window of
// its own or in one: once shown, the scroll range reaches the last line and the caret after
// the paste is in view in the last row, as after a paste into a pane in view.
TEST(PaneShownLater, APasteBeforeTheFirstShowEndsInViewOnceShown) {
  ScriptedDialogs dialogs;
  for (const qsizetype units : {qsizetype(4000), qsizetype(kLongTransfer) + 4096}) {
    for (const bool inWindow : {false, true}) {
      SCOPED_TRACE(std::to_string(units) + (inWindow ? " in a window" : " a window of its own"));
      QString text;
      for (int i = 0; text.size() < units; ++i) text += QStringLiteral("строка %1\n").arg(i);
      QApplication::clipboard()->setText(text);
      QWidget window;
      window.resize(500, 400);
      TMemo memo(inWindow ? &window : nullptr);
      memo.SetEncoding(TextEncoding::Utf8);
      if (inWindow) memo.setGeometry(10, 10, 400, 300);
      memo.resize(400, 300);
      memo.Paste();
      ASSERT_EQ(memo.Caret(), memo.Buffer().size());
      QWidget *shown = inWindow ? &window : static_cast<QWidget *>(&memo);
      shown->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
      const QRect view = memo.viewport()->rect();
      const int height = memo.CharacterRect(memo.PositionAt(QPoint(0, 0))).height();
      ASSERT_GT(height, 0);
      const int rows = view.height() / height;
      const std::int64_t lines = memo.Buffer().lineCount();
      const QScrollBar *bar = memo.verticalScrollBar();
      EXPECT_EQ(bar->maximum(), lines - rows);
      EXPECT_EQ(bar->value(), bar->maximum());
      const QRect caret = memo.CharacterRect(memo.Caret());
      EXPECT_TRUE(view.contains(caret)) << caret.y() << " in " << view.height();
      EXPECT_EQ(caret.top() / height, rows - 1);
    }
  }
}

}  // namespace
