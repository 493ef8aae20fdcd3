// Open and "ОК" as long work: a cancel at each stage leaves everything as it was, and what
// fails on the worker is reported as it always was.
#include <QAccessible>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/failingallocation.h"
#include "core/textfile.h"
#include "document/filechanged.h"
#include "platform/longwork.h"
#include "platform/memo.h"
#include "processing/wordfilter.h"
#include "support/fixtures.h"
#include "support/modal.h"

namespace {

using namespace std::chrono_literals;

// File readers opened while it lives fail once they have given bytes bytes.
struct ReadFailure {
  explicit ReadFailure(std::int64_t bytes) { setReadFailureForTesting(bytes); }
  ~ReadFailure() { setReadFailureForTesting(-1); }
};

// Allocations of bytes and more fail on every thread while it lives.
struct AllocationFailure {
  explicit AllocationFailure(std::size_t bytes) { failingallocation::failFromOnEveryThread(bytes); }
  ~AllocationFailure() { failingallocation::disarm(); }
};

// Lines of UTF-8 up to about size bytes: opened over a Windows-1251 pane, they would change
// its text and its encoding.
QByteArray utf8Lines(qsizetype size) {
  QByteArray line = "строка документа, которая откроется\n";
  QByteArray bytes;
  bytes.reserve(size + line.size());
  while (bytes.size() < size) bytes += line;
  return bytes;
}

// What a command that did not go through must leave as it was.
struct WindowState {
  QByteArray text;
  TextEncoding encoding;
  TextPos anchor, caret;
  int top, left;
  bool canUndo;
  QByteArray result;
  TextEncoding resultEncoding;
  bool changed;
  QString name;
  DocumentFileSeen file;

  static WindowState of(const TFormMain &form) {
    const TMemo &main = *form.MemoMain;
    return {main.Text(),
            main.Encoding(),
            main.Anchor(),
            main.Caret(),
            main.verticalScrollBar()->value(),
            main.horizontalScrollBar()->value(),
            main.CanUndo(),
            form.MemoRes->Text(),
            form.MemoRes->Encoding(),
            FileChanged,
            form.OpenDialog->FileName(),
            DocumentFile};
  }
  void expectSame(const WindowState &now) const {
    EXPECT_EQ(now.text, text);
    EXPECT_EQ(now.encoding, encoding);
    EXPECT_EQ(now.anchor, anchor);
    EXPECT_EQ(now.caret, caret);
    EXPECT_EQ(now.top, top);
    EXPECT_EQ(now.left, left);
    EXPECT_EQ(now.canUndo, canUndo);
    EXPECT_EQ(now.result, result);
    EXPECT_EQ(now.resultEncoding, resultEncoding);
    EXPECT_EQ(now.changed, changed);
    EXPECT_EQ(now.name, name);
    EXPECT_EQ(now.file.name, file.name);
    EXPECT_TRUE(now.file.stamp == file.stamp);
  }
};

class LongOpen : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The window is not shown: painting it would start Qt's own threads, whose locks
    // ThreadSanitizer does not see in a Qt not built with it.
    form->resize(1000, 700);
    // A document of its own file, scrolled, with a selection and an edit to undo.
    QByteArray old;
    for (int i = 0; i < 400; ++i)
      old += cp1251("старая строка, довольно длинная, чтобы её прокрутить вбок ") + QByteArray::number(i) + "\r\n";
    before = path("before.txt");
    writeBytes(before, old);
    dialogs.answerFileDialog(before);
    form->MOpen->trigger();
    ASSERT_EQ(form->MemoMain->Text(), old);
    form->MemoMain->setFocus();
    typeText(form->MemoMain, QStringLiteral("правка"));
    form->MemoMain->SetSelection(30, 12);
    form->MemoMain->verticalScrollBar()->setValue(100);
    form->MemoMain->horizontalScrollBar()->setValue(40);
    form->MemoRes->SetText("result");
    ASSERT_TRUE(FileChanged);
    ASSERT_TRUE(form->MemoMain->CanUndo());
    ASSERT_GT(form->MemoMain->verticalScrollBar()->value(), 0);
    ASSERT_GT(form->MemoMain->horizontalScrollBar()->value(), 0);
    dialogs.clear();
  }

  // Opens file over the changed document, answering No to the save question.
  void open(const QString &file) {
    dialogs.answerQuestion(mrNo);
    dialogs.answerFileDialog(file);
    form->MOpen->trigger();
  }

  QString before;
};

TEST_F(LongOpen, ACancelAtAnyStageLeavesEverythingAsItWas) {
  const QString file = path("large.txt");
  writeBytes(file, utf8Lines(qsizetype(64) << 20));
  struct Case {
    const char *stage;
    std::function<void(ScriptedDialogs &)> cancel;
  };
  const Case cases[] = {
      {"before the work starts", [](ScriptedDialogs &d) { d.cancelProgressAsShown(); }},
      {"while the file is read", [](ScriptedDialogs &d) { d.cancelProgressAtShare(0.25); }},
  };
  const BoxDelay delay(0ms);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stage);
    const WindowState was = WindowState::of(*form);
    dialogs.clear();
    c.cancel(dialogs);
    open(file);
    was.expectSame(WindowState::of(*form));
    EXPECT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
    ASSERT_EQ(dialogs.progressBoxes().size(), 1u);
    EXPECT_EQ(dialogs.progressBoxes().front().caption, QStringLiteral("Открытие файла"));
  }
  // Not cancelled, the same Open goes through.
  dialogs.clear();
  open(file);
  EXPECT_EQ(form->MemoMain->Text().size(), QFileInfo(file).size() + form->MemoMain->Lines->Count());
  EXPECT_EQ(form->MemoMain->Encoding(), TextEncoding::Utf8);
  EXPECT_EQ(form->OpenDialog->FileName(), file);
  EXPECT_FALSE(FileChanged);
  EXPECT_FALSE(form->MemoMain->CanUndo());
}

// A read error or memory running out on the worker is the error box it always was, and the
// Open leaves everything as it was, the document's name and file too: a later Save writes
// where the document came from, not over the file that did not open.
TEST_F(LongOpen, AFailureOnTheWorkerIsReportedAndLeavesTheNameAsItWas) {
  const QByteArray bytes = utf8Lines(qsizetype(24) << 20);
  const QString file = path("failing.txt");
  writeBytes(file, bytes);
  struct Case {
    const char *what;
    std::function<void()> open;
    QString message;
  };
  const Case cases[] = {
      {"read error",
       [&] {
         const ReadFailure failure(std::int64_t(5) << 20);
         open(file);
       },
       QStringLiteral("Stream read error.")},
      {"out of memory",
       [&] {
         const AllocationFailure failure(std::size_t(16) << 20);
         open(file);
       },
       QStringLiteral("Out of memory.")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const WindowState was = WindowState::of(*form);
    dialogs.clear();
    c.open();
    EXPECT_EQ(dialogs.messages(), QStringList{c.message});
    was.expectSame(WindowState::of(*form));
  }
  dialogs.clear();
  form->MSave->trigger();
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_EQ(readBytes(file), bytes);
  EXPECT_EQ(readBytes(before), form->MemoMain->Text());
}

// While its work runs behind the box, no other command starts: commands run one after
// another. An edit an assistive technology sends meanwhile waits, as typing does, and is made
// on the opened text once the work is over.
TEST_F(LongOpen, NoOtherCommandComesInWhileItRunsAndAnEditWaits) {
  const QString file = path("large.txt");
  const QByteArray bytes = utf8Lines(qsizetype(64) << 20);
  writeBytes(file, bytes);
  const BoxDelay delay(0ms);
  QTimer::singleShot(0, form, [&] {
    form->MNew->trigger();
    QAccessible::queryAccessibleInterface(form->MemoMain)->editableTextInterface()->insertText(0, QStringLiteral("x"));
  });
  open(file);
  EXPECT_EQ(dialogs.count(ShownBox::Question), 1);  // Open's own
  EXPECT_EQ(form->OpenDialog->FileName(), file);
  const QByteArray firstLine = bytes.left(bytes.indexOf('\n'));
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->MemoMain->Text().startsWith("x" + firstLine); }, 20000));
  EXPECT_EQ(form->MemoMain->Buffer().size(), std::size_t(bytes.size() + bytes.count('\n') + 1));
  EXPECT_TRUE(FileChanged);
}

// A close asked for during the work (the close box) does not close the window then, and is
// not lost: once the work is over it is asked again, after what came before it (here an edit
// from an assistive technology, so the close asks about the changed document).
TEST_F(LongOpen, ACloseWaitsForTheWork) {
  const QString file = path("large.txt");
  writeBytes(file, utf8Lines(qsizetype(64) << 20));
  const BoxDelay delay(0ms);
  bool closed = true;
  QTimer::singleShot(0, form, [&] {
    QAccessible::queryAccessibleInterface(form->MemoMain)->editableTextInterface()->insertText(0, QStringLiteral("x"));
    closed = form->close();
  });
  open(file);
  EXPECT_FALSE(closed);
  EXPECT_EQ(dialogs.count(ShownBox::Question), 1);  // Open's own
  EXPECT_EQ(form->OpenDialog->FileName(), file);
  dialogs.answerQuestion(mrCancel);  // the window stays, for the fixture to close
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialogs.count(ShownBox::Question) == 2; }, 20000));
  EXPECT_TRUE(FileChanged);
  EXPECT_TRUE(form->MemoMain->Text().startsWith("x"));
}

class LongFilter : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Half the lines hold the word; opened from a file, as a large document comes.
    QByteArray line = cp1251("кот ест рыбу\n") + cp1251("собака спит\n");
    while (document.size() < (qsizetype(64) << 20)) document += line;
    const QString file = path("large.txt");
    writeBytes(file, document);
    dialogs.answerFileDialog(file);
    form->MOpen->trigger();
    ASSERT_EQ(form->MemoMain->Buffer().size(), document.size() + document.count('\n'));
    form->MemoRes->SetText("result");
    FileChanged = false;
    form->EditMain->setText(QStringLiteral("кот"));
    dialogs.clear();
  }

  void runFilter() { form->ButtonOKClick(form->ButtonOK); }

  QByteArray document;
};

TEST_F(LongFilter, ACancelAtAnyStageLeavesTheResultAndTheFlagAsTheyWere) {
  struct Case {
    const char *stage;
    std::function<void(ScriptedDialogs &)> cancel;
  };
  const Case cases[] = {
      {"before the work starts", [](ScriptedDialogs &d) { d.cancelProgressAsShown(); }},
      {"while the lines are tested", [](ScriptedDialogs &d) { d.cancelProgressAtShare(0.25); }},
  };
  const BoxDelay delay(0ms);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stage);
    const WindowState was = WindowState::of(*form);
    dialogs.clear();
    c.cancel(dialogs);
    runFilter();
    was.expectSame(WindowState::of(*form));
    EXPECT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join(u' ').toStdString();
    ASSERT_EQ(dialogs.progressBoxes().size(), 1u);
    EXPECT_EQ(dialogs.progressBoxes().front().caption, QStringLiteral("Отбор строк"));
  }
  // Not cancelled, the filter goes through.
  dialogs.clear();
  runFilter();
  const std::string text = form->MemoMain->Text().toStdString();
  const std::string expected = filterLines(text, cp1251("кот").toStdString());
  // Compared whole, not printed: tens of MiB.
  EXPECT_TRUE(form->MemoRes->Text().toStdString() == expected);
  EXPECT_TRUE(FileChanged);
}

TEST_F(LongFilter, MemoryRunningOutOnTheWorkerIsTheErrorItAlwaysWas) {
  const WindowState was = WindowState::of(*form);
  {
    const AllocationFailure failure(std::size_t(16) << 20);
    runFilter();
  }
  EXPECT_EQ(dialogs.messages(), QStringList{QStringLiteral("Out of memory.")});
  was.expectSame(WindowState::of(*form));
}

}  // namespace
