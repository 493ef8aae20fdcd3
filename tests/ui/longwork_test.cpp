// Long work on a worker thread: the progress box and its delay, Отмена, what the work throws,
// and the window's thread going on meanwhile.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include "core/exceptions.h"
#include "core/parallel.h"
#include "platform/application.h"
#include "platform/longwork.h"
#include "support/fixtures.h"
#include "support/modal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Work that runs, checkpointing, until it is asked to stop (or for at most limit).
void runUntilStopped(WorkControl &control, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    control.checkpoint();
    std::this_thread::sleep_for(1ms);
  }
}

TEST(LongWork, ReturnsTheResultAndShowsNoBoxBeforeTheDelay) {
  ScriptedDialogs dialogs;
  EXPECT_EQ(longWorkBoxDelay(), 300ms);
  // A delay far longer than the work, which a busy machine could keep from running for 300 ms.
  BoxDelay delay(20s);
  const int result = RunLongWork(QStringLiteral("Открытие файла"), [](WorkControl &) {
    std::this_thread::sleep_for(30ms);
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(dialogs.progressBoxes().empty());
}

// The work runs behind the window: a few steps nicer than the window's thread, which stays
// as it was, so that the window gets a processor before its workers when it wakes.
TEST(LongWork, TheWorkRunsNicerThanTheWindow) {
  ScriptedDialogs dialogs;
  const auto ownNiceness = [] { return ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid))); };
  const int window = ownNiceness();
  if (window > 19 - parallel::kBehindTheWindow) GTEST_SKIP() << "the tests run as nice as a thread can be";
  for (int run = 0; run < 2; ++run) {
    const int worker = RunLongWork(QStringLiteral("Открытие файла"), [&](WorkControl &) { return ownNiceness(); });
    EXPECT_EQ(worker, window + parallel::kBehindTheWindow);
    EXPECT_EQ(ownNiceness(), window);
    EXPECT_FALSE(parallel::worksBehindTheWindow());
  }
}

TEST(LongWork, TheBoxAppearsAfterTheDelayWithTheCaptionAndTheShareDone) {
  ScriptedDialogs dialogs;
  BoxDelay delay(150ms);
  dialogs.cancelProgressAtShare(0.4);
  const auto start = Clock::now();
  std::atomic<Clock::time_point> stopSeen{};
  EXPECT_THROW(RunLongWork(QStringLiteral("Отбор строк"),
                           [&](WorkControl &control) {
                             control.addTotal(100);
                             control.advance(40);
                             try {
                               runUntilStopped(control);
                             } catch (const WorkCancelled &) {
                               stopSeen = Clock::now();
                               throw;
                             }
                           }),
               WorkCancelled);
  ASSERT_EQ(dialogs.progressBoxes().size(), 1u);
  const ShownProgress &box = dialogs.progressBoxes().front();
  EXPECT_EQ(box.caption, QStringLiteral("Отбор строк"));
  EXPECT_DOUBLE_EQ(box.share, 0.4);
  // The box, which answered, stood only once the work had lasted the delay.
  EXPECT_GE(stopSeen.load() - start, 150ms);
}

TEST(LongWork, CancelAsTheBoxAppearsStopsTheWorkBeforeItsFirstStep) {
  ScriptedDialogs dialogs;
  BoxDelay delay(0ms);
  dialogs.cancelProgressAsShown();
  bool ranOn = false;
  RunHandler([&] {
    RunLongWork(QStringLiteral("Открытие файла"), [&](WorkControl &control) {
      control.checkpoint();
      ranOn = true;
    });
    ADD_FAILURE() << "the command went on after a cancel";
  });
  EXPECT_FALSE(ranOn);
  // The cancel ends the command quietly.
  EXPECT_EQ(dialogs.count(ShownBox::Error), 0);
  EXPECT_EQ(dialogs.progressBoxes().size(), 1u);
}

TEST(LongWork, ACancelReturnsOnlyOnceTheWorkerHasStopped) {
  ScriptedDialogs dialogs;
  BoxDelay delay(0ms);
  dialogs.cancelProgressAtShare(0.5);
  std::atomic<bool> stopped{false};
  EXPECT_THROW(RunLongWork(QString("Сохранение файла"),
                           [&](WorkControl &control) {
                             control.addTotal(2);
                             control.advance(1);
                             try {
                               runUntilStopped(control);
                             } catch (const WorkCancelled &) {
                               // Cleaning up after a cancel takes a while.
                               std::this_thread::sleep_for(100ms);
                               stopped = true;
                               throw;
                             }
                           }),
               WorkCancelled);
  EXPECT_TRUE(stopped);
}

TEST(LongWork, ACancelTooLateToStopTheWorkGivesItsResult) {
  ScriptedDialogs dialogs;
  BoxDelay delay(0ms);
  dialogs.cancelProgressAsShown();
  EXPECT_EQ(RunLongWork(QString("Сохранение файла"), [](WorkControl &) { return 7; }), 7);
}

TEST(LongWork, WhatTheWorkThrowsIsReportedAsTheSameErrorBox) {
  struct Case {
    const char *what;
    std::function<void()> fail;
    QString message;
  };
  const Case cases[] = {
      {"read error", [] { throw EReadError(QStringLiteral("Stream read error")); }, "Stream read error."},
      {"out of memory", [] { throw std::bad_alloc(); }, "Out of memory."},
      {"a text too large", [] { throw EOutOfResources(QStringLiteral("Text exceeds memo capacity")); },
       "Text exceeds memo capacity."},
  };
  for (const Case &c : cases) {
    ScriptedDialogs dialogs;
    bool wentOn = false;
    RunHandler([&] {
      RunLongWork(QStringLiteral("Открытие файла"), [&](WorkControl &) { c.fail(); });
      wentOn = true;
    });
    EXPECT_FALSE(wentOn) << c.what;
    EXPECT_EQ(dialogs.messages(), QStringList{c.message}) << c.what;
    EXPECT_EQ(dialogs.count(ShownBox::Error), 1) << c.what;
  }
}

// Counts its paints.
class PaintCounter : public QWidget {
 public:
  std::atomic<int> paints{0};

 protected:
  void paintEvent(QPaintEvent *) override { ++paints; }
};

TEST(LongWork, TheWindowPaintsWhileTheWorkRuns) {
  ScriptedDialogs dialogs;
  PaintCounter widget;
  widget.resize(200, 100);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  QCoreApplication::processEvents();
  const int before = widget.paints;
  widget.update();
  // The work ends only once the window's thread has painted (or after 10 s).
  const bool paintedMeanwhile = RunLongWork(QStringLiteral("Отбор строк"), [&](WorkControl &) {
    const auto end = Clock::now() + 10s;
    while (widget.paints == before && Clock::now() < end) std::this_thread::sleep_for(1ms);
    return widget.paints > before;
  });
  EXPECT_TRUE(paintedMeanwhile);
}

// The real box: reachable over accessibility, its bar showing the share; its button, Escape
// and its close box all cancel, and it is gone once the work has stopped.
TEST(LongWorkBox, ShowsTheShareAndCancelsByItsButtonEscapeOrItsCloseBox) {
  struct Case {
    const char *what;
    std::function<void(QWidget *box)> cancel;
  };
  const Case cases[] = {
      {"button",
       [](QWidget *box) {
         for (QPushButton *b : box->findChildren<QPushButton *>())
           if (b->text() == QStringLiteral("Отмена")) QTest::mouseClick(b, Qt::LeftButton);
       }},
      {"Escape", [](QWidget *box) { QTest::keyClick(box, Qt::Key_Escape); }},
      {"close box",
       [](QWidget *box) {
         QCloseEvent close;
         QApplication::sendEvent(box, &close);
       }},
  };
  BoxDelay delay(0ms);
  // The command's busy cursor, which the box sets aside while it stands.
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  for (const Case &c : cases) {
    QPointer<QWidget> shownBox;
    bool boxShown = false;
    QString name, barName, buttonName;
    double barValue = -1;
    std::optional<Qt::CursorShape> cursorOverBox;
    std::atomic<bool> boxStillThere{false};
    onModal([&](QWidget *box) {
      shownBox = box;
      boxShown = true;
      auto *bar = box->findChild<QProgressBar *>();
      ASSERT_NE(bar, nullptr);
      // Once the bar shows the share done, note what a screen reader finds, then cancel.
      auto *check = new QTimer(box);
      QObject::connect(check, &QTimer::timeout, box, [&, check, box, bar] {
        if (bar->value() != bar->maximum() / 4) return;
        check->stop();
        if (QCursor *cursor = QApplication::overrideCursor()) cursorOverBox = cursor->shape();
        name = QAccessible::queryAccessibleInterface(box)->text(QAccessible::Name);
        QAccessibleInterface *barAccessible = QAccessible::queryAccessibleInterface(bar);
        barName = barAccessible->text(QAccessible::Name);
        barValue = barAccessible->valueInterface()->currentValue().toDouble() /
                   barAccessible->valueInterface()->maximumValue().toDouble();
        for (QPushButton *b : box->findChildren<QPushButton *>())
          buttonName = QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name);
        c.cancel(box);
        boxStillThere = box->isVisible();
      });
      check->start(5);
    });
    EXPECT_THROW(RunLongWork(QStringLiteral("Открытие файла"),
                             [&](WorkControl &control) {
                               control.addTotal(4);
                               control.advance(1);
                               runUntilStopped(control);
                             }),
                 WorkCancelled)
        << c.what;
    EXPECT_EQ(name, QStringLiteral("Открытие файла")) << c.what;
    EXPECT_EQ(barName, QStringLiteral("Открытие файла")) << c.what;
    EXPECT_DOUBLE_EQ(barValue, 0.25) << c.what;
    EXPECT_EQ(buttonName, QStringLiteral("Отмена")) << c.what;
    EXPECT_EQ(cursorOverBox, Qt::ArrowCursor) << c.what;
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor) << c.what;
    // The box stands until the work has stopped, then goes.
    EXPECT_TRUE(boxStillThere) << c.what;
    EXPECT_TRUE(boxShown) << c.what;
    EXPECT_TRUE(shownBox.isNull()) << c.what;
  }
  QApplication::restoreOverrideCursor();
}

}  // namespace
