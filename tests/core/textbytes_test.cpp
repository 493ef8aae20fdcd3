// The room of a large text: taken without being set, so that the threads that fill it are
// the first to write its pages, and a string's bytes taken over where they lie.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/textbytes.h"

namespace {

// How many of the whole pages of [data, data + size) are in memory.
std::size_t residentPages(const char *data, std::size_t size) {
  const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1), end = (at + size) & ~(page - 1);
  std::vector<unsigned char> in((end - begin) / page);
  if (::mincore(reinterpret_cast<void *>(begin), end - begin, in.data()) != 0) return SIZE_MAX;
  std::size_t resident = 0;
  for (const unsigned char flags : in) resident += flags & 1;
  return resident;
}

TEST(TextBytes, RoomIsTakenWithoutWritingItsPages) {
  constexpr std::size_t kRoom = std::size_t(64) << 20;
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = kRoom / page;
  TextBytes bytes = TextBytes::withRoom(kRoom);
  ASSERT_EQ(bytes.capacity(), kRoom);
  EXPECT_EQ(bytes.size(), 0u);
  // Room set on the taking (a resize's zeros) would be in memory whole.
  EXPECT_LT(residentPages(bytes.data(), kRoom), pages / 8);
  // The pages written are there, and the bytes of the size set keep what was written.
  for (std::size_t at = 0; at < kRoom / 2; at += page) bytes.data()[at] = char('a' + at / page % 26);
  EXPECT_GE(residentPages(bytes.data(), kRoom), pages / 2 - 1);
  bytes.setSize(kRoom / 2);
  ASSERT_EQ(bytes.size(), kRoom / 2);
  for (std::size_t at = 0; at < kRoom / 2; at += page) ASSERT_EQ(bytes.view()[at], char('a' + at / page % 26)) << at;
}

TEST(TextBytes, TakesOverAStringWhereItLiesAndMovesLeaveNothingBehind) {
  std::string text(std::size_t(1) << 20, 'x');
  text += "end";
  const char *where = text.data();
  TextBytes bytes(std::move(text));
  EXPECT_EQ(bytes.data(), where);
  EXPECT_TRUE(bytes == std::string(std::size_t(1) << 20, 'x') + "end");
  bytes.setSize(3);
  EXPECT_TRUE(bytes == "xxx");

  TextBytes room = TextBytes::withRoom(16);
  room.data()[0] = 'a';
  room.data()[1] = 'b';
  room.setSize(2);
  TextBytes moved(std::move(room));
  EXPECT_TRUE(moved == "ab");
  EXPECT_TRUE(room.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
  moved = std::move(bytes);
  EXPECT_TRUE(moved == "xxx");
  EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
