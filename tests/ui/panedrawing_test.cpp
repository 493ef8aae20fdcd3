// Plain lines, drawn from their glyphs and the text engine's kerning of each pair, against the
// same lines laid out by Qt's text engine: which lines are plain, the caret where the layout
// has it, and the same pixels, selection, line break marks, caret and scrolling included.
#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>

#include "core/codec.h"
#include "platform/linelayouts.h"
#include "platform/memo.h"
#include "platform/panefont.h"
#include "support/fixtures.h"

namespace {

// The panes' face at the window's size and a small one, and a face with ligatures.
std::vector<QFont> paneFonts() {
  QFont large(QStringLiteral("Liberation Sans"));
  large.setPixelSize(24);
  QFont small(QStringLiteral("Liberation Sans"));
  small.setPixelSize(11);
  QFont other(QStringLiteral("DejaVu Sans"));
  other.setPixelSize(15);
  return {large, small, other};
}

std::string describe(const QFont &font) {
  return font.family().toStdString() + " " + std::to_string(font.pixelSize()) + "px";
}

// Qt's layout of the text as the pane lays out a line: where each UTF-16 unit starts and
// where the line ends, in 1/64 px, and its glyphs.
struct QtLine {
  std::vector<Fixed> x;
  std::vector<quint32> glyphs;
};
QtLine qtLine(const QString &text, const QFont &font) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e9);
  layout.endLayout();
  QtLine laid;
  for (int i = 0; i <= text.size(); ++i) laid.x.push_back(std::llround(line.cursorToX(i) * 64));
  for (const QGlyphRun &run : layout.glyphRuns())
    for (const quint32 glyph : run.glyphIndexes()) laid.glyphs.push_back(glyph);
  return laid;
}

enum class Drawn { Plain, ByQt, GlyphByGlyph };

struct LineCase {
  const char *utf8;
  Drawn drawn;
};

// Lines of every kind; a plain line's pairs include kerned ones (AV, To, T., кл, Гу, «К).
const std::vector<LineCase> &lineCases() {
  static const std::vector<LineCase> cases = {
      {"кот скот котёл вечер", Drawn::Plain},
      {"AVATAR To. T, Yo LT Wave", Drawn::Plain},
      {"  «Кот», 12.5% (Гусь) — уже!", Drawn::Plain},
      {"\"Yes\" - L'Ty 1,000", Drawn::Plain},
      {"Γειά σου κόσμε", Drawn::Plain},
      {"x", Drawn::Plain},
      {"вечер уже был, когда он шёл через лес и поле к реке; снег лежал на берегу, и там, где была дорога, "
       "никого не было",
       Drawn::Plain},
      // Runs of two scripts, which the engine shapes apart: punctuation and spaces go with
      // the run before them, at the start with the first letter's.
      {"кот cat", Drawn::Plain},
      {"«AV» Та, LT. Гу To, «Кот» 12 Yo", Drawn::Plain},
      {"  (T.) г. AVA-Тест, Wave", Drawn::Plain},
      {"e\xcc\x81t\xc3\xa9", Drawn::ByQt},                    // a combining mark
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d abc", Drawn::ByQt},  // right to left
      {"soft\xc2\xadhyphen", Drawn::ByQt},
      {"tab\there", Drawn::GlyphByGlyph},
  };
  return cases;
}

Drawn drawnAs(const LineLayouts::Look &look) {
  return look.plain ? Drawn::Plain : look.layout ? Drawn::ByQt : Drawn::GlyphByGlyph;
}

TEST(PlainLines, ArePlainWhereTheEngineDrawsEachCharacterAsItsGlyphAndStandWhereItPlacesThem) {
  for (const QFont &paneFont : paneFonts()) {
    const PaneFont font(paneFont);
    TextBuffer text(TextEncoding::Utf8);
    text.setAdvances(font.advances());
    std::string bytes;
    for (const LineCase &c : lineCases()) bytes += std::string(c.utf8) + "\r\n";
    // Every plain line again, in another order: found from the pairs the first lines showed.
    for (std::size_t i = lineCases().size(); i-- > 0;)
      if (lineCases()[i].drawn == Drawn::Plain) bytes += std::string(lineCases()[i].utf8) + "\r\n";
    text.assign(std::string_view(bytes), TextEncoding::Utf8);
    LineLayouts layouts;
    for (std::int64_t line = 0; line + 1 < text.lineCount(); ++line) {
      const QString s = text.utf16Text(text.lineStart(line), text.lineEnd(line));
      const LineLayouts::Look look = layouts.look(text, line, font);
      const QtLine laid = qtLine(s, paneFont);
      const bool ligatures = laid.glyphs.size() != std::size_t(s.size());
      const Drawn expected = std::find_if(lineCases().begin(), lineCases().end(), [&](const LineCase &c) {
                               return QString::fromUtf8(c.utf8) == s;
                             })->drawn;
      // A face whose engine joins letters (DejaVu Sans: "fi") lays such a line out.
      EXPECT_EQ(drawnAs(look), expected == Drawn::Plain && ligatures ? Drawn::ByQt : expected)
          << describe(paneFont) << ": " << s.toStdString();
      if (!look.plain) continue;
      EXPECT_EQ(look.plain->x, laid.x) << describe(paneFont) << ": " << s.toStdString();
      EXPECT_EQ(look.plain->glyphs, laid.glyphs) << describe(paneFont) << ": " << s.toStdString();
    }
  }
}

TEST(PlainLines, ALineWithAPairTheEngineJoinsIsLaidOut) {
  QFont dejaVu(QStringLiteral("DejaVu Sans"));
  dejaVu.setPixelSize(15);
  ASSERT_LT(qtLine(QStringLiteral("office"), dejaVu).glyphs.size(), 6u) << "the face joins no letters";
  const PaneFont font(dejaVu);
  TextBuffer text(TextEncoding::Utf8);
  text.setAdvances(font.advances());
  // The pairs of "office" are met first on lines the engine draws letter by letter.
  text.assign(std::string_view("of ce\r\nof fi\r\noffice\r\n"), TextEncoding::Utf8);
  LineLayouts layouts;
  EXPECT_TRUE(layouts.look(text, 0, font).plain);
  EXPECT_TRUE(layouts.look(text, 1, font).layout);
  EXPECT_TRUE(layouts.look(text, 2, font).layout);
}

class PaneDrawing : public ::testing::Test {
 protected:
  PaneDrawing() {
    memo.SetEncoding(TextEncoding::Utf8);
    memo.resize(300, 320);
    memo.show();
    memo.activateWindow();
    memo.setFocus();
  }
  ~PaneDrawing() override { LineLayouts::setPlainLinesForTesting(true); }

  // The viewport as painted, its lines looked up afresh with plain lines on or off.
  QImage render(bool plainLines) {
    LineLayouts::setPlainLinesForTesting(plainLines);
    const QFont font = memo.font();
    QFont other = font;
    other.setPixelSize(font.pixelSize() + 1);
    memo.setFont(other);
    memo.setFont(font);
    QImage image(memo.viewport()->size(), QImage::Format_RGB32);
    memo.viewport()->render(&image);
    return image;
  }

  TMemo memo;
};

// The first pixel where two images differ, for the message.
std::string firstDifference(const QImage &a, const QImage &b) {
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y))
        return "first differs at " + std::to_string(x) + "," + std::to_string(y) + ": " +
               QColor(a.pixel(x, y)).name().toStdString() + " against " + QColor(b.pixel(x, y)).name().toStdString();
  return "same";
}

TEST_F(PaneDrawing, PlainLinesLookAsTheirLayoutsDo) {
  std::string utf8;
  for (const LineCase &c : lineCases()) utf8 += std::string(c.utf8) + "\r\n";
  struct State {
    const char *what;
    TextPos anchor, caret;  // in characters
    std::int64_t xOffset;
  };
  const TextPos secondLine = TextPos(QString::fromUtf8(lineCases()[0].utf8).size() + 2);
  const std::vector<State> states = {
      {"the caret at the start", 0, 0, 0},
      {"the caret inside a line", 9, 9, 0},
      {"a selection inside a line", 4, 11, 0},
      {"the same, the caret at its start", 11, 4, 0},
      {"a selection across a line break", 11, secondLine + 6, 0},
      {"everything selected", 0, -1, 0},
      {"scrolled right, a selection", 3, secondLine + 9, 37},
  };
  ASSERT_TRUE(QTest::qWaitForWindowActive(&memo));
  ASSERT_TRUE(memo.hasFocus());
  for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Windows1251}) {
    memo.SetEncoding(encoding);
    memo.SetText(encoding == TextEncoding::Utf8 ? QByteArray::fromStdString(utf8) : cp1251(utf8.c_str()));
    const TextBuffer &text = memo.Buffer();
    // A position from a count of characters.
    const auto at = [&](TextPos chars) { return chars < 0 ? text.size() : text.posOfUtf16(Utf16Offset(chars)); };
    for (const QFont &font : paneFonts()) {
      memo.setFont(font);
      for (const State &s : states) {
        memo.SetSelection(at(s.anchor), at(s.caret));
        memo.horizontalScrollBar()->setValue(int(s.xOffset));
        ASSERT_EQ(memo.horizontalScrollBar()->value(), int(s.xOffset)) << describe(font);
        const QImage plain = render(true);
        const QImage laidOut = render(false);
        EXPECT_TRUE(plain == laidOut) << describe(font) << (encoding == TextEncoding::Utf8 ? ", UTF-8, " : ", 1251, ")
                                      << s.what << ": " << firstDifference(plain, laidOut);
      }
    }
  }
}

TEST_F(PaneDrawing, TheScrollBarsLookAsTheApplicationsStyleDrawsThem) {
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += "строка " + std::to_string(i) + std::string(std::size_t(i % 40), 'x') + "\r\n";
  memo.SetText(QByteArray::fromStdString(lines));
  QScrollBar *bars[] = {memo.verticalScrollBar(), memo.horizontalScrollBar()};
  QStyle *paneStyle = bars[0]->style();
  ASSERT_NE(paneStyle, QApplication::style());
  const auto drawn = [](QScrollBar *bar, QStyle *style) {
    bar->setStyle(style);
    QImage image(bar->size(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    bar->render(&image);
    return image;
  };
  // At the start, moved, moved back (drawn as kept), and at the end; enabled and not.
  for (const int step : {0, 7, 0, 1 << 20}) {
    for (const bool enabled : {true, false}) {
      memo.setEnabled(enabled);
      for (QScrollBar *bar : bars) {
        bar->setValue(std::min(step, bar->maximum()));
        const QImage expected = drawn(bar, QApplication::style());
        const QImage pane = drawn(bar, paneStyle);
        const QImage again = drawn(bar, paneStyle);
        EXPECT_TRUE(pane == expected) << bar->orientation() << " at " << bar->value() << ": "
                                      << firstDifference(pane, expected);
        EXPECT_TRUE(again == expected) << bar->orientation() << " at " << bar->value() << ": "
                                       << firstDifference(again, expected);
      }
    }
  }
  memo.setEnabled(true);
}

}  // namespace
