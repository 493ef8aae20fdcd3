// Work split into pieces on line boundaries: where the pieces start, and the running of
// pieces on threads of their own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/failingallocation.h"
#include "core/parallel.h"

namespace {

using Starts = std::vector<std::size_t>;

TEST(Parallel, PiecesStartAtLineStartsAndNeverBetweenCrAndLf) {
  struct Case {
    const char *text;
    Starts cuts;
    Starts starts;
  };
  const Case cases[] = {
      {"", {}, {0}},
      {"abc", {1, 2}, {0}},                     // one line without a break: one piece
      {"ab\ncd\nef", {1}, {0, 3}},              // moved on to the next line
      {"ab\ncd\nef", {3}, {0, 3}},              // a line's start already
      {"ab\r\ncd", {3}, {0, 4}},                // between CR and LF: past the LF
      {"ab\r\ncd", {2}, {0, 4}},                // at the CR: past the pair
      {"ab\rcd", {3}, {0, 3}},                  // after a lone CR
      {"ab\r\r\ncd", {3}, {0, 3}},              // a lone CR, then a pair
      {"ab\r\r\ncd", {4}, {0, 5}},              // inside the pair
      {"\n\n\n", {1, 2}, {0, 1, 2}},            // empty lines are lines
      {"ab\ncd\nef", {1, 2, 4, 5}, {0, 3, 6}},  // cuts in one line give one start
      {"ab\ncd\n", {5}, {0}},                   // nothing after the last break
      {"ab\ncd\nef", {0, 8, 100}, {0}},         // at the ends, or beyond
      {"a\xD0\xBA\n\xD0\xBA", {2, 5}, {0, 4}},  // inside a UTF-8 sequence
  };
  for (const Case &c : cases) EXPECT_EQ(parallel::lineStarts(c.text, c.cuts), c.starts) << c.text;
}

TEST(Parallel, EvenCutsAndPieceCounts) {
  EXPECT_EQ(parallel::evenCuts(100, 1), Starts{});
  EXPECT_EQ(parallel::evenCuts(100, 4), (Starts{25, 50, 75}));
  EXPECT_EQ(parallel::piecesFor(0), 1u);
  EXPECT_EQ(parallel::piecesFor(std::size_t(4) << 20), 1u) << "a small text is not worth a thread";
  EXPECT_LE(parallel::piecesFor(std::size_t(1) << 40), 16u);
  EXPECT_GE(parallel::piecesFor(std::size_t(1) << 40), 1u);
}

TEST(Parallel, EveryPieceRunsOnceAndTheFirstErrorInOrderIsRaised) {
  std::vector<std::atomic<int>> runs(12);
  parallel::forEachPiece(runs.size(), [&](std::size_t i) { ++runs[i]; });
  for (const auto &r : runs) EXPECT_EQ(r, 1);
  parallel::forEachPiece(0, [](std::size_t) { FAIL() << "no piece to run"; });

  std::atomic<int> ended{0};
  try {
    parallel::forEachPiece(8, [&](std::size_t i) {
      ++ended;
      if (i == 5) throw std::runtime_error("five");
      if (i == 3) throw std::runtime_error("three");
      if (i == 7) throw std::bad_alloc();
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "three");
  }
  EXPECT_EQ(ended, 8) << "every piece ends before the error is raised";
}

// Readying room is a hint to the system: whatever part of the memory it is asked for, and
// however large, the bytes there stay as they were.
TEST(Parallel, ReadyingRoomKeepsTheBytes) {
  std::string bytes(std::size_t(24) << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 4096);
  const std::string before = bytes;
  for (const auto &[from, size] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, bytes.size()}, {1, 100}, {4095, 8194}, {12345, (std::size_t(9) << 20) + 17}, {bytes.size(), 0}}) {
    parallel::readyRoom(bytes.data() + from, size);
    ASSERT_TRUE(bytes == before) << "from " << from << ", " << size << " bytes";
  }
}

// A stop asked for while room is readied ends it with WorkCancelled, whatever its size, and
// leaves the bytes as they were.
TEST(Parallel, ReadyingRoomStopsWhenAsked) {
  std::string bytes(std::size_t(40) << 20, 'x');
  WorkControl control;
  control.requestStop();
  for (const std::size_t size : {std::size_t(100), bytes.size()}) {
    EXPECT_THROW(parallel::readyRoom(bytes.data(), size, &control), WorkCancelled) << size << " bytes";
    ASSERT_EQ(bytes, std::string(bytes.size(), 'x'));
  }
}

// A string guarded by ReleaseAsideOnThrow is released (left empty) when its scope is left by
// an exception, small or large, and kept as it is when the scope ends without one, or when
// the exception began before the guard and the scope is left as it unwinds.
TEST(Parallel, ReleaseAsideOnThrowReleasesOnlyWhenLeftByAnException) {
  for (const std::size_t size : {std::size_t(10), std::size_t(64) << 20}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    std::string kept(size, 'k');
    { const parallel::ReleaseAsideOnThrow guard(kept); }
    EXPECT_EQ(kept.size(), size);

    std::string released(size, 'r');
    try {
      const parallel::ReleaseAsideOnThrow guard(released);
      throw std::runtime_error("stop");
    } catch (const std::runtime_error &) {
    }
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(released.capacity(), std::string().capacity());

    // A guard made by a destructor that runs while another exception unwinds.
    std::string inUnwinding(size, 'u');
    struct GuardsWhileUnwinding {
      std::string &bytes;
      ~GuardsWhileUnwinding() { const parallel::ReleaseAsideOnThrow guard(bytes); }
    };
    try {
      const GuardsWhileUnwinding unwinding{inUnwinding};
      throw std::runtime_error("error");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(inUnwinding.size(), size);
  }
}

// The threads that ran pieces, each counted once: the pool's, and the callers'.
std::atomic<int> threadsThatRanPieces{0};
struct CountedThread {
  CountedThread() { ++threadsThatRanPieces; }
};
thread_local CountedThread countedThread;

// Callers on several threads at once, pieces that call forEachPiece themselves (two deep,
// more pieces than the pool has threads) and errors raised in those: every piece runs once,
// every call returns, and the pieces of many calls run on threads started once.
TEST(Parallel, OnePoolServesManyCallersAndCallsFromInsidePieces) {
  constexpr int kCallers = 6, kCalls = 60;
  const int before = threadsThatRanPieces;
  std::vector<std::thread> callers;
  std::atomic<bool> allRight{true};
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        const std::size_t count = std::size_t(1 + (call * 7 + t) % 20);
        const bool nested = call % 5 == 0;
        std::vector<std::atomic<int>> runs(count * (nested ? 33 : 1));
        parallel::forEachPiece(count, [&](std::size_t i) {
          (void)&countedThread;
          if (!nested) {
            ++runs[i];
            return;
          }
          parallel::forEachPiece(32, [&](std::size_t j) {
            (void)&countedThread;
            parallel::forEachPiece(1 + j % 3, [&](std::size_t) { (void)&countedThread; });
            ++runs[count + i * 32 + j];
          });
          ++runs[i];
        });
        for (const auto &r : runs) allRight = allRight && r == 1;
      }
    });
  for (std::thread &caller : callers) caller.join();
  EXPECT_TRUE(allRight);
  EXPECT_LE(threadsThatRanPieces - before, int(std::max(1u, std::thread::hardware_concurrency())) + kCallers)
      << "threads are started per call";

  try {
    parallel::forEachPiece(4, [](std::size_t i) {
      parallel::forEachPiece(3, [i](std::size_t j) {
        if (i == 2 && j == 1) throw std::runtime_error("two, one");
      });
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "two, one");
  }
}

// A call made while the pool's threads sleep, right after they have gone to sleep, or while
// they are still looking for the work of the call before, is taken up by another thread:
// the first piece waits here until the second has begun elsewhere, which only a thread of
// the pool can begin (the caller is in the first). A wake-up that is lost leaves the first
// piece waiting until its time is up. Calls from several threads at once find the pool's
// threads busy with one another's.
TEST(Parallel, EveryCallIsTakenUpByThePoolWhateverItsThreadsWereDoing) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a pool of one processor has no threads of its own";
  constexpr int kCalls = 300;
  std::atomic<int> lost{0};
  auto calls = [&](int callers) {
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
      threads.emplace_back([&, t] {
        for (int call = 0; call < kCalls / callers && lost == 0; ++call) {
          // The pool's threads long asleep, just gone to sleep, or still awake.
          if ((call + t) % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if ((call + t) % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
          std::atomic<bool> secondBegun{false};
          parallel::forEachPiece(2, [&](std::size_t i) {
            if (i == 1) {
              secondBegun = true;
              return;
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!secondBegun && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (!secondBegun) ++lost;
          });
        }
      });
    for (std::thread &thread : threads) thread.join();
  };
  calls(1);
  calls(4);
  EXPECT_EQ(lost, 0) << "calls whose second piece no thread of the pool took up";
}

// The niceness of the calling thread alone.
int ownNiceness() { return ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid))); }

// A thread that works behind the window runs a few steps nicer than the window's, and so do
// the threads that run the pieces it hands out; the pieces of a thread that does not (the
// window's) run on threads as nice as it is, so that it never waits for threads put behind
// it.
TEST(Parallel, WorkBehindTheWindowRunsNicerAndItsPiecesToo) {
  const int window = ownNiceness();
  if (window > 19 - parallel::kBehindTheWindow) GTEST_SKIP() << "the tests run as nice as a thread can be";
  // The niceness each piece ran at, from the thread that hands them out.
  const auto piecesNiceness = [] {
    constexpr std::size_t kPieces = 64;
    std::vector<int> seen(kPieces);
    parallel::forEachPiece(kPieces, [&](std::size_t i) {
      seen[i] = ownNiceness();
      // Long enough for the pool's threads to take pieces too.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return seen;
  };
  EXPECT_FALSE(parallel::worksBehindTheWindow());
  for (const int seen : piecesNiceness()) EXPECT_EQ(seen, window) << "a piece of the window's thread";
  std::thread behind([&] {
    parallel::workBehindTheWindow();
    EXPECT_TRUE(parallel::worksBehindTheWindow());
    EXPECT_EQ(ownNiceness(), window + parallel::kBehindTheWindow);
    parallel::workBehindTheWindow();
    EXPECT_EQ(ownNiceness(), window + parallel::kBehindTheWindow) << "once only";
    for (const int seen : piecesNiceness())
      EXPECT_EQ(seen, window + parallel::kBehindTheWindow) << "a piece of work behind the window";
  });
  behind.join();
  EXPECT_EQ(ownNiceness(), window);
  for (const int seen : piecesNiceness()) EXPECT_EQ(seen, window) << "a piece of the window's thread, after";
}

}  // namespace

// The pool starts with the process's first call; memory that runs out while it starts its
// threads leaves a pool of fewer threads, never one that its started threads outlive. Each
// case runs in a fresh process, where the pool is not there yet.
TEST(ParallelDeathTest, APoolStartedWhileMemoryRunsOutStillRunsEveryPiece) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (long n = 0; n < 24; ++n)
    EXPECT_EXIT(
        {
          ::alarm(20);  // a pool whose threads hang ends the case, failed
          std::vector<std::atomic<int>> runs(64);
          failingallocation::failNth(n);
          try {
            parallel::forEachPiece(runs.size(), [&](std::size_t i) { ++runs[i]; });
          } catch (const std::bad_alloc &) {
            // The call may fail; the pool must not.
          }
          failingallocation::disarm();
          for (auto &r : runs) r = 0;
          parallel::forEachPiece(runs.size(), [&](std::size_t i) { ++runs[i]; });
          std::_Exit(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int> &r) { return r == 1; }) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "allocation " << n;
}
