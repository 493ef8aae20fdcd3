// The conversions of text crossing a pane's edge: against the pane's own UTF-16 and the
// plain rule of entered text, on small texts, on large ones cut into pieces with a seam at
// every place of the hard cases, and with a stop asked for.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/fittext.h"
#include "core/panetext.h"
#include "core/textbuffer.h"
#include "core/textformat.h"
#include "core/workcontrol.h"

namespace {

const TextEncoding kEncodings[] = {TextEncoding::Windows1251, TextEncoding::Utf8};

// What the pane shows for bytes (CR LF breaks only), as UTF-16 with LF breaks.
QString referenceText(const std::string &bytes, TextEncoding encoding) {
  TextBuffer buffer(encoding);
  buffer.assign(std::string_view(bytes), encoding);
  const QString units = buffer.utf16Text(0, buffer.size());
  QString out;
  for (qsizetype i = 0; i < units.size(); ++i)
    if (!(units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n')) out += units[i];
  return out;
}

// Entered text as the pane's bytes, step by step: separators become CR LF, what the
// encoding cannot hold "?", then the line breaks CR LF.
std::string referenceBytes(QString text, TextEncoding encoding) {
  text.replace(QChar(0x2028), QStringLiteral("\r\n")).replace(QChar(0x2029), QStringLiteral("\r\n"));
  const QString fitted = fitToEncoding(text, encoding);
  std::string bytes;
  if (encoding == TextEncoding::Utf8) {
    bytes = fitted.toStdString();
  } else {
    for (const QChar c : fitted) bytes += char(codec::unicodeToCp1251(c.unicode()));
  }
  return normalizeLineBreaks(bytes);
}

std::string utf8(const char *s) { return s; }

// The hard places: a CR LF, sequences of two, three and four bytes, malformed bytes (a
// lone continuation, a cut sequence, a run of continuations), a surrogate pair, a lone
// surrogate, separators and lone breaks.
const std::vector<std::string> kHardBytes = {
    "\r\n", utf8("ж"), utf8("€"), utf8("😀"), "\x80", "\xE2\x82", "\x80\x80\x80\x80\x80", "\xF0\x9F\x98", "\xC3\r\n",
};
const std::vector<QString> kHardText = {
    QStringLiteral("\r\n"), QStringLiteral("ж"),    QStringLiteral("€"),
    QStringLiteral("😀"),    QString(QChar(0xD83D)), QString(QChar(0xDE00)),
    QStringLiteral("\r"),   QStringLiteral("\n"),   QString(QChar(0x2028)) + u'\n',
};

TEST(PaneText, SmallTextsAsThePaneShowsThemAndAsEnteredTextBecomesBytes) {
  std::mt19937 random(7);
  // Bytes and units drawn from what makes the conversions branch.
  const char bytes[] = {'a', ' ', '\r', '\n', '\x80', '\xC3', '\xA9', '\xE2', '\x82', '\xAC', '\xF0', '\x9F', '\xFF'};
  const char16_t units[] = {u'a', u'\r', u'\n', 0x2028, 0x2029, u'ж', u'€', 0x3042, 0xD83D, 0xDE00, 0x98, 0xFFFD};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    QString entered;
    const int length = int(random() % 12);
    for (int i = 0; i < length; ++i) {
      text += bytes[random() % sizeof bytes];
      entered += QChar(units[random() % std::size(units)]);
    }
    text = normalizeLineBreaks(text);
    for (TextEncoding encoding : kEncodings) {
      EXPECT_EQ(textWithLfBreaks(text, encoding), referenceText(text, encoding)) << round;
      EXPECT_EQ(encodeForPane(entered, encoding, nullptr), referenceBytes(entered, encoding)) << round;
    }
  }
}

// Large texts are cut in two near their middle: each hard place is put there at every
// offset, between plain letters, and must come out as on its own.
TEST(PaneText, PiecesGiveWhatTheWholeGivesWhereverTheSeamFalls) {
  const std::size_t size = (std::size_t(2) << 20) + 64;
  for (TextEncoding encoding : kEncodings) {
    for (const std::string &hard : kHardBytes) {
      for (std::size_t shift = 0; shift <= hard.size(); ++shift) {
        const std::size_t at = size / 2 - shift;
        const std::string text = std::string(at, 'a') + hard + std::string(size - at - hard.size(), 'b');
        const QString expected = QString(qsizetype(at), u'a') + referenceText(hard, encoding) +
                                 QString(qsizetype(size - at - hard.size()), u'b');
        EXPECT_TRUE(textWithLfBreaks(text, encoding) == expected) << testing::PrintToString(hard) << " " << shift;
      }
    }
    for (const QString &hard : kHardText) {
      for (qsizetype shift = 0; shift <= hard.size(); ++shift) {
        const qsizetype at = qsizetype(size / 2) - shift;
        const QString text = QString(at, u'a') + hard + QString(qsizetype(size) - at - hard.size(), u'b');
        const std::string expected = std::string(std::size_t(at), 'a') + referenceBytes(hard, encoding) +
                                     std::string(size - std::size_t(at) - std::size_t(hard.size()), 'b');
        EXPECT_TRUE(encodeForPane(text, encoding, nullptr) == expected) << hard.toStdString() << " " << shift;
      }
    }
  }
}

TEST(PaneText, ProgressRunsToTheWholeAndAStopEndsTheWork) {
  const std::string bytes(std::size_t(20) << 20, 'a');
  const QString text(qsizetype(bytes.size()), u'a');
  WorkControl done;
  EXPECT_EQ(textWithLfBreaks(bytes, TextEncoding::Utf8, &done).size(), qsizetype(bytes.size()));
  EXPECT_EQ(encodeForPane(text, TextEncoding::Windows1251, &done).size(), bytes.size());
  EXPECT_EQ(done.share(), 1.0);
  WorkControl stopped;
  stopped.requestStop();
  EXPECT_THROW(textWithLfBreaks(bytes, TextEncoding::Windows1251, &stopped), WorkCancelled);
  EXPECT_THROW(encodeForPane(text, TextEncoding::Utf8, &stopped), WorkCancelled);
}

}  // namespace
