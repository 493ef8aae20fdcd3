// Windows-1251 and UTF-8 documents: shown and searched alike, their bytes kept.
#include <QTest>
#include <clocale>
#include <string>

#include "document/filechanged.h"
#include "support/fixtures.h"

namespace {

class Encodings : public WindowTest {
 protected:
  void open(const QString &file) {
    FileChanged = false;
    dialogs.answerFileDialog(file);
    form->MOpen->trigger();
    ASSERT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join("; ").toStdString();
  }
  QString shown(TMemo *pane) const { return pane->Buffer().utf16Text(0, pane->Buffer().size()); }
  QString filter(const QString &word) {
    form->EditMain->setText(word);
    form->ButtonOKClick();
    return shown(form->MemoRes);
  }
};

const char *kText = "кот сидит\r\nскот\r\nна котёл\r\nёж и кот\r\nКот";

TEST_F(Encodings, SameRussianTextInBothEncodingsIsShownAndFilteredAlike) {
  const QByteArray utf8Bytes(kText);
  const QByteArray cpBytes = cp1251(kText);
  writeBytes(path("u.txt"), utf8Bytes);
  writeBytes(path("c.txt"), cpBytes);

  open(path("u.txt"));
  EXPECT_EQ(form->MemoMain->Encoding(), TextEncoding::Utf8);
  const QString shownUtf8 = shown(form->MemoMain);
  const QString resultUtf8 = filter(QStringLiteral("кот"));

  open(path("c.txt"));
  EXPECT_EQ(form->MemoMain->Encoding(), TextEncoding::Windows1251);
  EXPECT_EQ(shown(form->MemoMain), shownUtf8);
  EXPECT_EQ(shownUtf8, QString::fromUtf8(kText));
  EXPECT_EQ(filter(QStringLiteral("кот")), resultUtf8);
  EXPECT_EQ(resultUtf8, QStringLiteral("кот сидит\r\nна котёл\r\nёж и кот\r\n"));

  // The result is saved in the document's encoding.
  dialogs.answerFileDialog(path("r.txt"));
  form->N1->trigger();
  EXPECT_EQ(readBytes(path("r.txt")), cp1251("кот сидит\r\nна котёл\r\nёж и кот\r\n"));
}

TEST_F(Encodings, EachSavesBackByteIdentical) {
  struct Case {
    const char *name;
    QByteArray bytes;
    TextEncoding encoding;
  } cases[] = {
      {"utf8", QByteArray(kText), TextEncoding::Utf8},
      {"cp1251", cp1251(kText), TextEncoding::Windows1251},
      // Not valid UTF-8 (a lone continuation byte, then a truncated sequence): Windows-1251.
      {"invalid", bytesOf("\xd0\xba\xd0\xbe\xd1\x82 \x80 \xe2\x82"), TextEncoding::Windows1251},
      {"every byte",
       [] {
         QByteArray all;
         for (int b = 0; b < 256; ++b) all.append(char(b));
         return all.replace('\r', 'r').replace('\n', 'n');
       }(),
       TextEncoding::Windows1251},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = path(QString::fromLatin1(c.name));
    writeBytes(file, c.bytes);
    open(file);
    EXPECT_EQ(form->MemoMain->Encoding(), c.encoding);
    EXPECT_EQ(form->MemoMain->Text(), c.bytes);
    // Save through the ordinary Save, which writes the current document name.
    FileChanged = true;
    form->MSave->trigger();
    EXPECT_EQ(readBytes(file), c.bytes);
  }
}

// The system's encoding is the locale's character set: a UTF-8 locale and the C locale.
TEST_F(Encodings, PureAsciiAndNewDocumentsFollowTheSystemEncoding) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  struct Case {
    const char *locale;
    TextEncoding encoding;
  } cases[] = {{"C.UTF-8", TextEncoding::Utf8}, {"C", TextEncoding::Windows1251}};
  writeBytes(path("a.txt"), "plain ascii\r\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.locale);
    ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr);
    ASSERT_EQ(systemTextEncoding(), c.encoding);
    form->MemoMain->SetText("x");
    open(path("a.txt"));
    EXPECT_EQ(form->MemoMain->Encoding(), c.encoding);
    form->MemoMain->SetEncoding(c.encoding == TextEncoding::Utf8 ? TextEncoding::Windows1251 : TextEncoding::Utf8);
    FileChanged = false;
    form->MNew->trigger();
    EXPECT_EQ(form->MemoMain->Encoding(), c.encoding);
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST_F(Encodings, TypingCyrillicIntoAUtf8DocumentSavesUtf8) {
  writeBytes(path("u.txt"), "ёж\r\n");
  open(path("u.txt"));
  ASSERT_EQ(form->MemoMain->Encoding(), TextEncoding::Utf8);
  form->show();
  form->MemoMain->setFocus();
  QTest::keyClick(form->MemoMain, Qt::Key_End, Qt::ControlModifier);
  typeText(form->MemoMain, QString::fromUtf8("кот 中"));
  form->MSave->trigger();
  EXPECT_EQ(readBytes(path("u.txt")), QByteArray("ёж\r\nкот 中"));
}

TEST_F(Encodings, TheWordFieldFollowsTheDocumentsEncoding) {
  writeBytes(path("u.txt"), "один 中 文\r\nдва");
  open(path("u.txt"));
  form->show();
  form->PanelProc->show();
  form->EditMain->setFocus();
  typeText(form->EditMain, QString::fromUtf8("中"));
  EXPECT_EQ(form->EditMain->text(), QString::fromUtf8("中"));
  form->ButtonOKClick();
  EXPECT_EQ(form->MemoRes->Text(), QByteArray("один 中 文\r\n"));
}

// The result pane, while empty, takes the document's encoding: at start and after New in
// the system's encoding, after Open and "Начать обработку" in the document's. What is typed
// there is kept as typed and saved in that encoding; a result that holds text keeps its own.
TEST_F(Encodings, AnEmptyResultPaneTakesTheDocumentsEncoding) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  form->show();
  struct Case {
    const char *locale;
    TextEncoding encoding;
    QByteArray saved;  // «日кот» typed into the result pane, as "сохранить результаты" writes it
  } cases[] = {
      {"C.UTF-8", TextEncoding::Utf8, QByteArray("日кот")},
      {"C", TextEncoding::Windows1251, cp1251("?кот")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.locale);
    ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr);
    // A result of the other encoding, emptied: New gives it the document's.
    form->MemoRes->SetText(QByteArray());
    form->MemoRes->SetEncoding(c.encoding == TextEncoding::Utf8 ? TextEncoding::Windows1251 : TextEncoding::Utf8);
    FileChanged = false;
    form->MNew->trigger();
    EXPECT_EQ(form->MemoRes->Encoding(), c.encoding);
    form->MemoRes->setFocus();
    typeText(form->MemoRes, QString::fromUtf8("日кот"));
    dialogs.answerFileDialog(path("typed.txt"));
    form->N1->trigger();
    EXPECT_EQ(readBytes(path("typed.txt")), c.saved);
  }
  std::setlocale(LC_CTYPE, saved.c_str());

  // Open a UTF-8 document with the result pane empty, and a Windows-1251 one with the
  // result pane holding UTF-8 text: that text keeps its encoding and its bytes until
  // "Начать обработку" empties it.
  writeBytes(path("u.txt"), "ёж\r\n");
  writeBytes(path("c.txt"), cp1251("ёж\r\n"));
  form->MemoRes->SetText(QByteArray());
  form->MemoRes->SetEncoding(TextEncoding::Windows1251);
  open(path("u.txt"));
  EXPECT_EQ(form->MemoRes->Encoding(), TextEncoding::Utf8);
  form->MemoRes->SetText("日");
  open(path("c.txt"));
  EXPECT_EQ(form->MemoRes->Encoding(), TextEncoding::Utf8);
  EXPECT_EQ(shown(form->MemoRes), QString::fromUtf8("日"));
  form->MProcBegin->trigger();
  EXPECT_EQ(form->MemoRes->Encoding(), TextEncoding::Windows1251);
}

// A word typed while a UTF-8 document was open stays in the field when a Windows-1251 one
// is opened. Its characters that the code page cannot hold cannot stand in that document,
// so no line holds the word: the "?" that such a character would be typed as is not
// searched for.
TEST_F(Encodings, AWordTheDocumentsCodePageCannotHoldFindsNoLine) {
  writeBytes(path("u.txt"), "один 中 文\r\n");
  writeBytes(path("c.txt"), cp1251("? вопрос\r\n?? два\r\nа ? б\r\n?\r\n"));
  open(path("u.txt"));
  form->show();
  form->PanelProc->show();
  form->EditMain->setFocus();
  typeText(form->EditMain, QString::fromUtf8("中"));
  open(path("c.txt"));
  ASSERT_EQ(form->MemoMain->Encoding(), TextEncoding::Windows1251);
  ASSERT_EQ(form->EditMain->text(), QString::fromUtf8("中"));
  form->MemoRes->SetText("old");
  FileChanged = false;
  form->ButtonOKClick();
  EXPECT_EQ(form->MemoRes->Text(), QByteArray());
  // The copy of the document's lines changed the result pane, whatever is left.
  EXPECT_TRUE(FileChanged);
  // A "?" typed as such is a character of the code page, searched as ever.
  EXPECT_EQ(filter(QStringLiteral("?")), QStringLiteral("? вопрос\r\n?? два\r\nа ? б\r\n?\r\n"));
}

}  // namespace
