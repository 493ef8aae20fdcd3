#include "core/parallel.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace parallel {

std::size_t piecesFor(std::size_t size, std::size_t minPiece, std::size_t maxPieces) {
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({processors, maxPieces, size / std::max<std::size_t>(minPiece, 1)}));
}

std::vector<std::size_t> evenCuts(std::size_t size, std::size_t count) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < count; ++i) cuts.push_back(std::size_t((unsigned __int128)size * i / count));
  return cuts;
}

std::vector<std::size_t> lineStarts(std::string_view text, const std::vector<std::size_t> &cuts) {
  std::vector<std::size_t> starts{0};
  for (std::size_t cut : cuts) {
    cut = std::max(cut, starts.back());
    // A cut right after a break is a line's start already, unless it splits a CR LF.
    if (cut > 0 && cut < text.size() && !(text[cut - 1] == '\r' || text[cut - 1] == '\n')) {
      const std::size_t at = text.find_first_of("\r\n", cut);
      cut = at == std::string_view::npos ? text.size() : at + 1;
    }
    if (cut > 0 && cut < text.size() && text[cut - 1] == '\r' && text[cut] == '\n') ++cut;
    if (cut > starts.back() && cut < text.size()) starts.push_back(cut);
  }
  return starts;
}

void forEachPiece(std::size_t count, const std::function<void(std::size_t)> &work) {
  std::vector<std::exception_ptr> errors(count);
  auto run = [&](std::size_t i) {
    try {
      work(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(count > 0 ? count - 1 : 0);
    std::size_t started = 1;
    try {
      for (; started < count; ++started) threads.emplace_back(run, started);
    } catch (const std::system_error &) {
      // No more threads to be had: the caller does the rest itself.
    }
    if (count > 0) run(0);
    for (std::size_t i = started; i < count; ++i) run(i);
  }
  for (const std::exception_ptr &error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace parallel
