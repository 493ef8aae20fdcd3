#pragma once
// Allocations that fail on request, for tests of what code does when memory runs out.
// The test binary that links failingallocation.cpp has its operator new replaced; it
// behaves as the usual one until a test arms it, and only on the thread that armed it
// (unless armed for every thread).

#include <cstddef>

namespace failingallocation {

// The allocation numbered n from now (0 the next one) throws std::bad_alloc; the others
// go through.
void failNth(long n);
// Every allocation of at least bytes throws std::bad_alloc.
void failFrom(std::size_t bytes);
// Every allocation of at least bytes on any thread throws std::bad_alloc (for work the
// test does not run on its own thread).
void failFromOnEveryThread(std::size_t bytes);
// Allocations go through again. Returns how many were made while armed.
long disarm();

}  // namespace failingallocation
