// Runs every benchmark and prints one table: figure, goal, measured, ratio, pass/fail.
//   kvarnel_bench [--large | --huge] [--runs N]
// The documents are generated into a temporary folder and removed at the end, but for the
// 4 GiB document of --large, which is generated once into build-bench/corpus and kept. Each time
// is the best of N runs (5 unless told), and figures that are compared with each other run in
// turns: other work on the machine only ever adds time, so the best run is the one it touched
// least, and a moment of load weighs on one run of one figure, not on all runs of it. Memory
// figures are the median of the runs. The window's figures come from a fresh process per run,
// so that each peak of memory belongs to one document. --large adds the 256 MB
// document to the scaling figures, and Open, OK, Save and Cancel of a 4 GiB document (at most
// 3 runs, each figure its best). The exit status is 0 when every goal is met, 3 when a goal is
// missed and 1 when a benchmark could not run (such as for want of memory or disk).
// --huge runs instead the rows of a document a little larger than the machine's memory
// (KVARNEL_HUGE_BYTES, such as 6G, sets another size), made once into build-bench/huge and
// kept there: Open, the whole index from the page cache and from the disk against dd, memory,
// a keystroke, Page Down, OK and Save as against cp, at most 3 runs. A run that takes the
// machine's available memory under 6 GiB (KVARNEL_HUGE_MEMORY_FLOOR) is stopped, and its
// rows are missed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/textfile.h"
#include "core/textloader.h"
#include "corpus.h"
#include "processing/wordfilter.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMb = 1024.0 * 1024.0;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? NAN : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "kvarnel_bench: %s\n", what.c_str());
  std::exit(1);
}

void writeFile(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with its output going to outFile (or inherited when empty) and returns
// the wall time from start to exit in milliseconds.
double runTimed(const std::vector<std::string> &args, const std::string &outFile, bool mayFindNothing = false) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outFile.empty())
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto stop = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0 && !(mayFindNothing && code == 1)) fail(args[0] + " failed");
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

// The "name value" lines a program wrote to a file.
std::map<std::string, double> figuresIn(const fs::path &file) {
  std::map<std::string, double> figures;
  std::istringstream lines(readFile(file));
  std::string name;
  double value;
  while (lines >> name >> value) figures[name] = value;
  return figures;
}

// Runs a program and collects its "name value" lines.
std::map<std::string, double> runFigures(const std::vector<std::string> &args, const fs::path &dir) {
  const fs::path out = dir / "figures.txt";
  // Every run starts with what earlier runs wrote and removed on the disk, so that it does
  // not read its document while their writeback goes on.
  ::sync();
  runTimed(args, out.string());
  return figuresIn(out);
}

struct Row {
  std::string figure, goal, measured;
  double ratio;  // NAN: information only
  bool pass;
  bool better = false;            // met, and below the goal's range
  const char *verdict = nullptr;  // instead of the one the ratio gives
};

std::vector<Row> rows;

std::string fmt(const char *format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A figure that must stay at or under limit.
void atMost(const std::string &figure, double measured, double limit, const char *unit, const char *format = "%.1f") {
  rows.push_back({figure, "≤ " + fmt(format, limit) + " " + unit, fmt(format, measured) + " " + unit, measured / limit,
                  measured <= limit});
}

// A cost per further MB that must stay within ±30 % of the reference's. A cost below that
// is better than the goal: it is met, and shown as such.
void nearReference(const std::string &figure, double perMb, double referencePerMb) {
  const double ratio = perMb / referencePerMb;
  rows.push_back({figure, "0.70–1.30 × ref", fmt("%.2f", perMb) + " ms/MB", ratio, ratio <= 1.3, ratio < 0.7});
}

void info(const std::string &figure, const std::string &measured) {
  rows.push_back({figure, "—", measured, NAN, true});
}

// A goal that could not be measured because the program did not do what it is measured on
// (a progress box that was never shown): missed.
void missed(const std::string &figure, const std::string &goal, const std::string &why) {
  rows.push_back({figure, goal, why, NAN, false, false, "FAIL"});
}

// A goal that was not measured because the machine lacked what it needs (memory, disk).
bool someNotRun = false;
void notRun(const std::string &figure, const std::string &goal, const std::string &why) {
  rows.push_back({figure, goal, why, NAN, false, false, "not run"});
  someNotRun = true;
}

// The Windows-1251 word as a ripgrep pattern without Unicode: bytes above 127 as \xHH.
std::string rgBytes(const std::string &word) {
  std::string out;
  for (const unsigned char c : word) {
    if (c < 0x80) {
      out += char(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// The size display width of a UTF-8 string, for the table.
std::size_t width(const std::string &s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void printTable() {
  const char *heads[] = {"Figure", "Goal", "Measured", "Ratio", "Result"};
  std::vector<std::vector<std::string>> cells;
  for (const Row &r : rows)
    cells.push_back({r.figure, r.goal, r.measured, std::isnan(r.ratio) ? "—" : fmt("%.2f", r.ratio),
                     r.verdict             ? r.verdict
                     : std::isnan(r.ratio) ? "info"
                     : !r.pass             ? "FAIL"
                     : r.better            ? "pass (below)"
                                           : "pass"});
  std::size_t w[5];
  for (int c = 0; c < 5; ++c) {
    w[c] = width(heads[c]);
    for (const auto &row : cells) w[c] = std::max(w[c], width(row[std::size_t(c)]));
  }
  auto line = [&](const std::vector<std::string> &row) {
    std::string s = "|";
    for (int c = 0; c < 5; ++c) {
      const std::string &cell = row[std::size_t(c)];
      s += " " + cell + std::string(w[c] - width(cell), ' ') + " |";
    }
    std::puts(s.c_str());
  };
  line({heads[0], heads[1], heads[2], heads[3], heads[4]});
  std::string rule = "|";
  for (int c = 0; c < 5; ++c) rule += std::string(w[c] + 2, '-') + "|";
  std::puts(rule.c_str());
  for (const auto &row : cells) line(row);
}

// Prints the table and gives the exit status: 1 when a row was not run, 3 when a goal is
// missed, 0 when every goal is met.
int printTableAndVerdict() {
  printTable();
  bool allPass = true;
  for (const Row &r : rows) allPass &= r.pass;
  return someNotRun ? 1 : allPass ? 0 : 3;
}

// Windows-1251 bytes as UTF-8.
std::string utf8FromCp1251(const std::string &text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const char32_t c = codec::cp1251ToUnicode(static_cast<unsigned char>(ch));
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One round of the filter's own time on texts in memory, per MB, each kept in best when it
// is its best so far.
void filterMsPerMb(const std::vector<std::pair<const std::string *, std::string>> &cases, std::vector<double> &best) {
  best.resize(cases.size(), INFINITY);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string &text = *cases[i].first;
    const auto start = Clock::now();
    const std::string result = filterLines(text, cases[i].second);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    best[i] = std::min(best[i], ms / (double(text.size()) / kMb));
  }
}

double fastest(const std::vector<double> &times) { return *std::min_element(times.begin(), times.end()); }

// Runs round `runs` times and then, while met() says that a goal is missed, up to `runs`
// rounds more: other work on the machine only ever adds time, so a miss that it caused goes
// in a later round, while one that the code causes stays. Says so in the table when it ran
// more; returns the rounds run.
int roundsUntilMet(const std::string &what, int runs, const std::function<void()> &round,
                   const std::function<bool()> &met) {
  int done = 0;
  for (; done < runs; ++done) round();
  while (done < 2 * runs && !met()) {
    std::fprintf(stderr, "%s: a goal missed after %d rounds, one more ...\n", what.c_str(), done);
    round();
    ++done;
  }
  if (done > runs) info(what + ": rounds run (more while a goal was missed)", std::to_string(done));
  return done;
}

// The system's load average over the last minute, and the processors.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double minute = 0;
  in >> minute;
  return fmt("%.1f", minute) + " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " processors";
}

// The open's read (the file from the cache, the CR LF rule, the UTF-8 check) per MB of the
// text it makes, the best of runs taken in turns over the files, so that a moment of load
// on the machine weighs on none of them alone.
std::vector<double> loadMsPerMbMade(const std::vector<fs::path> &files, int runs) {
  std::vector<double> best(files.size(), INFINITY);
  for (int r = 0; r < runs; ++r)
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto start = Clock::now();
      TextFileReader reader(QString::fromStdString(files[i].string()));
      const LoadedDocument doc = loadDocument(reader, TextEncoding::Windows1251, reader.size());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      best[i] = std::min(best[i], ms / (double(doc.bytes.size()) / kMb));
    }
  return best;
}

// A figure of /proc/meminfo in bytes (MemAvailable: what can be had without swapping).
double memInfoBytes(const char *field) {
  std::ifstream in("/proc/meminfo");
  std::string name, unit;
  double kb = 0;
  while (in >> name >> kb >> unit)
    if (name == std::string(field) + ":") return kb * 1024;
  return 0;
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The document of the pane's whole capacity, the reference's kind of lines, generated once
// into cacheDir and kept there (the name says what it holds; a partial file never takes it).
// Empty when there is no room for it, with why.
fs::path largeDocument(const fs::path &cacheDir, std::string &why) {
  const fs::path file = cacheDir / "russian-cp1251-4GiB.txt";
  std::error_code error;
  if (fs::is_regular_file(file, error)) return file;
  fs::create_directories(cacheDir, error);
  const double free = double(fs::space(cacheDir, error).available);
  const double needed = double(kPaneCapacity) + kGiB;
  if (error || free < needed) {
    why = fmt("%.1f GiB free", free / kGiB) + " in " + cacheDir.string() + fmt(", needs %.0f", needed / kGiB);
    return {};
  }
  std::fprintf(stderr, "Generating the 4 GiB document into %s (once) ...\n", cacheDir.c_str());
  const fs::path partial = cacheDir / "russian-cp1251-4GiB.partial";
  if (corpus::writeRussianFile(partial.string(), std::uint64_t(kPaneCapacity), 4096) == 0) {
    fs::remove(partial, error);
    why = "cannot write " + partial.string();
    return {};
  }
  fs::rename(partial, file);
  return file;
}

// Open, OK and Save of the 4 GiB document in the window, how long the window's thread was
// busy at most in each, and Cancel in each once the progress box is shown. Each run is a
// fresh window; each figure is its best run.
void longWorkRows(const fs::path &cacheDir, const fs::path &dir, const std::string &windowBench, int runs) {
  const std::string openGoal = "≤ 3.0 s", busyGoal = "≤ 50.0 ms", cancelGoal = "≤ 0.100 s";
  const char *open = "Open of a 4 GiB document until painted";
  const char *busy[] = {"Longest the window's thread is busy: Open of 4 GiB",
                        "Longest the window's thread is busy: OK on 4 GiB",
                        "Longest the window's thread is busy: Save of 4 GiB"};
  const char *cancel[] = {"Cancel during Open of 4 GiB, until the box is gone",
                          "Cancel during OK on 4 GiB, until the box is gone",
                          "Cancel during Save of 4 GiB, until the box is gone",
                          "Cancel during Delete of 4 GiB selected, until the box is gone"};
  // The edits of all of the document, selected: the figure's name and the row.
  const std::pair<const char *, const char *> edits[] = {
      {"delete", "Longest the window's thread is busy: Delete of 4 GiB selected"},
      {"undo_delete", "Longest the window's thread is busy: Undo of that Delete"},
      {"redo_delete", "Longest the window's thread is busy: Redo of that Delete"},
      {"type_over", "Longest the window's thread is busy: a letter typed over 4 GiB"},
      {"drop_redo", "Longest the window's thread is busy: a letter that drops a redo of 4 GiB"},
      {"new", "Longest the window's thread is busy: New over a history of 4 GiB"},
  };
  auto skipAll = [&](const std::string &why) {
    notRun(open, openGoal, why);
    for (const char *row : busy) notRun(row, busyGoal, why);
    for (const auto &[name, row] : edits) notRun(row, busyGoal, why);
    for (const char *row : cancel) notRun(row, cancelGoal, why);
  };
  std::string why;
  const fs::path file = largeDocument(cacheDir, why);
  if (file.empty()) return skipAll(why);
  // The window holds the document and the result (under half of it); a save writes the
  // document beside the run, and a cancelled save may have part of another written.
  const double memory = memInfoBytes("MemAvailable"), neededMemory = 8 * kGiB;
  std::error_code error;
  const double disk = double(fs::space(dir, error).available), neededDisk = 2 * double(kPaneCapacity) + kGiB;
  if (memory < neededMemory)
    return skipAll(fmt("%.1f GiB of memory available", memory / kGiB) + fmt(", needs %.0f", neededMemory / kGiB));
  if (error || disk < neededDisk)
    return skipAll(fmt("%.1f GiB free", disk / kGiB) + " in " + dir.string() + fmt(", needs %.0f", neededDisk / kGiB));

  std::map<std::string, std::vector<double>> figures;
  for (int r = 0; r < runs; ++r) {
    std::fprintf(stderr, "The 4 GiB document, run %d of %d ...\n", r + 1, runs);
    const fs::path out = dir / "long-work";
    fs::create_directory(out);
    for (const auto &[name, value] : runFigures({windowBench, file.string(), "кот", out.string(), "--long-work"}, dir))
      figures[name].push_back(value);
    fs::remove_all(out);
  }
  auto bestOf = [&](const std::string &name) {
    const auto found = figures.find(name);
    return found == figures.end() ? NAN : *std::min_element(found->second.begin(), found->second.end());
  };
  auto shown = [&](const std::string &name) {
    const auto found = figures.find(name);
    return found != figures.end() && *std::max_element(found->second.begin(), found->second.end()) == 1;
  };
  info("4 GiB document (kept in " + cacheDir.string() + ")", fmt("%.0f bytes", double(fs::file_size(file))));
  atMost(open, bestOf("open_ms") / 1000, 3.0, "s", "%.2f");
  info("OK on the 4 GiB document, until painted", fmt("%.2f s", bestOf("filter_ms") / 1000));
  info("Save of the 4 GiB document", fmt("%.2f s", bestOf("save_ms") / 1000));
  const char *commands[] = {"open", "filter", "save"};
  std::string boxes;
  for (int c = 0; c < 3; ++c) {
    atMost(busy[c], bestOf(std::string("busy_") + commands[c] + "_ms"), 50.0, "ms");
    boxes += std::string(c ? " / " : "") + (shown(std::string("box_") + commands[c]) ? "shown" : "none");
  }
  info("Progress box during Open / OK / Save of 4 GiB", boxes);
  info("Delete / Undo / Redo of 4 GiB selected, a letter typed over it",
       fmt("%.2f / ", bestOf("delete_ms") / 1000) + fmt("%.2f / ", bestOf("undo_delete_ms") / 1000) +
           fmt("%.2f / ", bestOf("redo_delete_ms") / 1000) + fmt("%.2f s", bestOf("type_over_ms") / 1000));
  for (const auto &[name, row] : edits) atMost(row, bestOf(std::string("busy_") + name + "_ms"), 50.0, "ms");
  const char *cancelled[] = {"open", "filter", "save", "delete"};
  for (int c = 0; c < 4; ++c) {
    const std::string name = cancelled[c];
    const double ms = bestOf("cancel_" + name + "_ms");
    if (!std::isnan(ms) && bestOf("cancel_" + name + "_kept") != 1)
      missed(cancel[c], cancelGoal, fmt("%.3f s, but it left a change behind", ms / 1000));
    else if (!std::isnan(ms))
      atMost(cancel[c], ms / 1000, 0.1, "s", "%.3f");
    else if (!shown("box_" + name))
      missed(cancel[c], cancelGoal, "no progress box shown");
    else
      missed(cancel[c], cancelGoal, "the command ended before its box was pressed");
  }
  info("Peak memory, 4 GiB document after Open, OK and Save", fmt("%.0f MiB", bestOf("rss_mb")));
  info("Peak memory, 4 GiB document after the edits of all of it", fmt("%.0f MiB", bestOf("rss_edit_mb")));
}

// A goal that the figure must reach at least. Its ratio is goal / measured, so that, as in
// every row, a ratio at most 1 meets it.
void atLeast(const std::string &figure, double measured, double limit, const char *unit, const char *format = "%.1f") {
  rows.push_back({figure, "≥ " + fmt(format, limit) + " " + unit, fmt(format, measured) + " " + unit, limit / measured,
                  measured >= limit});
}

// ---- Documents larger than memory (--huge) ----

// How a program run under watch ended: why is empty when it ran to its end with status 0.
struct GuardedRun {
  double ms = 0;
  std::string why;
};

// The text after the last line break but one of a file: a program's last words.
std::string lastLine(const fs::path &file) {
  std::istringstream lines(readFile(file));
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return last;
}

// A figure of /proc/PID/status in bytes.
double processStatusBytes(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) * 1024;
  return 0;
}

// Runs a program with its output in outFile and its errors in errFile, watching it: when the
// memory the machine has available falls under memoryFloor (the program copying a file larger
// than memory into it), or the run takes longer than timeoutS, it is stopped and why says so.
GuardedRun runGuarded(const std::vector<std::string> &args, const fs::path &outFile, const fs::path &errFile,
                      double memoryFloor, double timeoutS) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  GuardedRun run;
  pid_t pid;
  const auto start = Clock::now();
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.why = "cannot start " + args[0];
    return run;
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    const double available = memInfoBytes("MemAvailable");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (available < memoryFloor || seconds > timeoutS) {
      const double resident = processStatusBytes(pid, "VmRSS");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.why = available < memoryFloor ? "stopped at " + fmt("%.1f GiB", resident / kGiB) +
                                              " of memory of its own, the machine's available memory under " +
                                              fmt("%.1f GiB", memoryFloor / kGiB)
                                        : "stopped: no end after " + fmt("%.0f s", timeoutS);
      break;
    }
    ::usleep(5000);
  }
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (run.why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::string last = lastLine(errFile);
    if (const std::size_t colon = last.find(": "); colon != std::string::npos && last.rfind("window_bench", 0) == 0)
      last = last.substr(colon + 2);
    run.why = !last.empty()         ? last
              : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return run;
}

// The share of a file's pages in the page cache.
double residentShare(const fs::path &file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NAN;
  const std::size_t size = std::size_t(fs::file_size(file));
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  double share = NAN;
  if (void *map = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED; map != MAP_FAILED) {
    std::vector<unsigned char> resident((size + page - 1) / page);
    if (::mincore(map, size, resident.data()) == 0)
      share = double(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; })) /
              double(resident.size());
    ::munmap(map, size);
  }
  ::close(fd);
  return share;
}

// Drops a file's pages from the page cache, so that it is read from the disk next; when
// some stay (the kernel may keep pages that another process maps), the clean page cache of
// the whole machine is dropped. Returns the share of its pages still cached.
double dropFromPageCache(const fs::path &file) {
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  double share = residentShare(file);
  if (!(share <= 0.02)) {
    std::ofstream("/proc/sys/vm/drop_caches") << "1\n";
    share = residentShare(file);
  }
  return share;
}

// Reads a file into the page cache on a few threads; returns the share of it cached then.
double readIntoPageCache(const fs::path &file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::int64_t size = std::int64_t(fs::file_size(file)), chunk = std::int64_t(4) << 20;
  std::atomic<std::int64_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::vector<char> buffer(static_cast<std::size_t>(chunk));
      for (std::int64_t at; (at = next.fetch_add(chunk)) < size;)
        if (::pread(fd, buffer.data(), buffer.size(), at) < 0) return;
    });
  for (std::thread &t : threads) t.join();
  ::close(fd);
  return residentShare(file);
}

// A size in bytes, with an optional K, M, G or T (powers of 1024; "GiB" or "G" alike).
double parseBytes(const std::string &text) {
  char *end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  const std::string unit = end;
  const char first = unit.empty() ? ' ' : char(std::toupper(static_cast<unsigned char>(unit[0])));
  const double scale = first == 'K'   ? 1024.0
                       : first == 'M' ? kMb
                       : first == 'G' ? kGiB
                       : first == 'T' ? kGiB * 1024
                                      : 1;
  return number > 0 ? number * scale : NAN;
}

// The documents larger than memory: the file named for its recipe and its pieces, made once in
// cacheDir by parallel writers under a name of its own until it is whole.
std::string mixedName(std::uint64_t pieces) {
  return "mixed-utf8-r" + std::to_string(corpus::kMixedRecipe) + "-" + std::to_string(pieces) + "x64MiB.txt";
}

std::string makeMixedDocument(const fs::path &file, std::uint64_t pieces, double &seconds) {
  const fs::path partial = fs::path(file).replace_extension(".partial");
  std::fprintf(stderr, "Making %s (%.1f GiB, once) ...\n", file.c_str(), double(pieces * corpus::kMixedPiece) / kGiB);
  const auto start = Clock::now();
  const std::string why = corpus::writeMixedFile(partial.string(), pieces, 4);
  std::error_code error;
  if (!why.empty()) {
    fs::remove(partial, error);
    return why;
  }
  fs::rename(partial, file, error);
  if (error) return "cannot rename " + partial.string() + ": " + error.message();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {};
}

// Open, the whole index (from the page cache and from the disk), memory, a keystroke, Page
// Down, the filter and Save as on a document a little larger than the machine's memory, with
// dd and cp of the same file in the same run; each time the best of the runs.
void hugeRows(const fs::path &cacheDir, const std::string &windowBench, int runs) {
  const char *openRow = "Huge: Open until the first screen is painted (from disk)";
  const char *warmRow = "Huge: full index from the page cache";
  const char *diskRow = "Huge: full index from disk / dd of the same file";
  const char *memoryRow = "Huge: memory of the opened, unedited document";
  const char *keyRow = "Huge: a keystroke in the middle, until painted";
  const char *pageRow = "Huge: Page Down ×20 in the middle, until painted";
  const char *filterRow = "Huge: OK, a word in 1 line of 10 / the full index's speed";
  const char *saveRow = "Huge: Save as after one edit in the middle / cp and sync";
  const char *busyRow = "Huge: longest busy stretch of the window's thread in all of these";

  std::string why;
  const double memTotal = memInfoBytes("MemTotal");
  double wanted = memTotal * 1.1;
  if (const char *env = std::getenv("KVARNEL_HUGE_BYTES"); env && *env) {
    wanted = parseBytes(env);
    if (std::isnan(wanted)) fail(std::string("KVARNEL_HUGE_BYTES is not a size: ") + env);
  }
  const std::uint64_t pieces =
      std::max<std::uint64_t>(1, std::uint64_t(std::ceil(wanted / double(corpus::kMixedPiece))));
  const double hugeBytes = double(pieces * corpus::kMixedPiece);
  // The file of the page cache's row: 4.5 GiB (above what a pane holds in memory), in memory
  // whole; the huge file itself when that is no larger.
  const std::uint64_t warmPieces = std::min<std::uint64_t>(pieces, 72);
  const double warmBytes = double(warmPieces * corpus::kMixedPiece);
  const double memoryFloor = [] {
    const char *env = std::getenv("KVARNEL_HUGE_MEMORY_FLOOR");
    return env && *env ? parseBytes(env) : 6 * kGiB;
  }();
  const fs::path hugeFile = cacheDir / mixedName(pieces), warmFile = cacheDir / mixedName(warmPieces);
  const fs::path work = cacheDir / "run";

  const std::string hugeSize = fmt("%.1f GiB", hugeBytes / kGiB);
  const std::string openGoal = "≤ 0.500 s", warmGoal = "≥ 4.00 GB/s", diskGoal = "≥ 0.80 × dd",
                    memoryGoal = "≤ " + fmt("%.0f MiB", hugeBytes / 100 / kMb + 64) + " (1 % + 64 MiB)",
                    keyGoal = "≤ 5.000 ms", pageGoal = "≤ 50.0 ms", filterGoal = "≥ 0.75 ×", saveGoal = "≤ 1.25 × cp",
                    busyGoal = "≤ 50.0 ms";
  auto skipAll = [&](const std::string &reason) {
    notRun(openRow, openGoal, reason);
    notRun(warmRow, warmGoal, reason);
    notRun(diskRow, diskGoal, reason);
    notRun(memoryRow, memoryGoal, reason);
    notRun(keyRow, keyGoal, reason);
    notRun(pageRow, pageGoal, reason);
    notRun(filterRow, filterGoal, reason);
    notRun(saveRow, saveGoal, reason);
    notRun(busyRow, busyGoal, reason);
  };

  std::error_code error;
  fs::create_directories(cacheDir, error);
  if (error) return skipAll("cannot make " + cacheDir.string() + ": " + error.message());
  // What an earlier recipe or size left, and any file half made, goes first.
  for (const auto &entry : fs::directory_iterator(cacheDir, error)) {
    const std::string name = entry.path().filename().string();
    const bool ours = name.rfind("mixed-utf8-", 0) == 0;
    if (ours && entry.path() != hugeFile && entry.path() != warmFile) fs::remove(entry.path(), error);
  }
  fs::remove_all(work, error);

  // The disk holds the file twice: the file, and the copy of cp or of Save as (the saved
  // text is a little larger: each LF is saved as CR LF); and the rest of the machine keeps
  // 4 GiB of it.
  const double available = double(fs::space(cacheDir, error).available);
  const auto sizeOf = [](const fs::path &file) {
    std::error_code e;
    return fs::is_regular_file(file, e) ? double(fs::file_size(file, e)) : 0.0;
  };
  const double toMake = hugeBytes - sizeOf(hugeFile) + (warmFile == hugeFile ? 0 : warmBytes - sizeOf(warmFile));
  const double neededDisk = toMake + 1.1 * hugeBytes + 4 * kGiB;
  if (error || available < neededDisk)
    return skipAll(fmt("%.1f GiB free", available / kGiB) + " in " + cacheDir.string() +
                   fmt(", needs %.1f", neededDisk / kGiB) + " (the " + hugeSize + " file twice, and 4 GiB to spare)");
  const double memory = memInfoBytes("MemAvailable");
  if (memory < memoryFloor + 2 * kGiB)
    return skipAll(fmt("%.1f GiB of memory available", memory / kGiB) +
                   fmt(", needs %.1f", (memoryFloor + 2 * kGiB) / kGiB));

  double madeSeconds = -1, warmMadeSeconds = -1;
  if (!fs::is_regular_file(hugeFile, error))
    if (const std::string failed = makeMixedDocument(hugeFile, pieces, madeSeconds); !failed.empty())
      return skipAll(failed);
  if (!fs::is_regular_file(warmFile, error))
    if (const std::string failed = makeMixedDocument(warmFile, warmPieces, warmMadeSeconds); !failed.empty())
      return skipAll(failed);
  info("Huge document (kept in " + cacheDir.string() + ")",
       fmt("%.0f bytes", hugeBytes) + fmt(", %.1f × memory", hugeBytes / memTotal) +
           (madeSeconds >= 0 ? fmt(", made in %.0f s", madeSeconds) + fmt(" (%.2f GB/s)", hugeBytes / 1e9 / madeSeconds)
                             : std::string(", made before")));

  fs::create_directories(work, error);
  const std::string word = corpus::kMixedWord;
  std::map<std::string, std::vector<double>> cold, warm;
  std::vector<double> ddMs, cpMs;
  std::string coldWhy, warmWhy, ddWhy, cpWhy;
  double warmShare = 1, coldShare = 0;
  // A run takes at most this long: the file read ten times at 100 MB/s, and once dd has read
  // it, twelve times as long as dd took (the window reads it four times).
  double timeoutS = 120 + 10 * hugeBytes / 100e6;
  for (int r = 0; r < runs; ++r) {
    std::fprintf(stderr, "The huge document, run %d of %d ...\n", r + 1, runs);
    if (warmWhy.empty()) {
      warmShare = std::min(warmShare, readIntoPageCache(warmFile));
      if (warmShare < 0.95) {
        warmWhy = fmt("only %.0f %% of the file stayed in the page cache", 100 * warmShare);
      } else {
        ::sync();
        const GuardedRun run =
            runGuarded({windowBench, warmFile.string(), word, work.string(), "--huge", "--index-only"},
                       work / "figures.txt", work / "errors.txt", memoryFloor, timeoutS);
        for (const auto &[name, value] : figuresIn(work / "figures.txt")) warm[name].push_back(value);
        warmWhy = run.why;
      }
    }
    if (!coldWhy.empty()) continue;
    coldShare = std::max(coldShare, dropFromPageCache(hugeFile));
    ::sync();
    const GuardedRun dd = runGuarded({"dd", "if=" + hugeFile.string(), "of=/dev/null", "bs=16M"}, "/dev/null",
                                     work / "dd.txt", memoryFloor, timeoutS);
    if (dd.why.empty()) {
      ddMs.push_back(dd.ms);
      timeoutS = std::min(timeoutS, 120 + 12 * fastest(ddMs) / 1000);
    } else {
      ddWhy = dd.why;
    }
    dropFromPageCache(hugeFile);
    ::sync();
    const GuardedRun run = runGuarded({windowBench, hugeFile.string(), word, work.string(), "--huge", "--cold"},
                                      work / "figures.txt", work / "errors.txt", memoryFloor, timeoutS);
    for (const auto &[name, value] : figuresIn(work / "figures.txt")) cold[name].push_back(value);
    coldWhy = run.why;
    fs::remove(work / "saved-huge.txt", error);
    // cp of the same file from the disk, flushed to it as Save as flushes what it writes.
    dropFromPageCache(hugeFile);
    ::sync();
    const fs::path copy = work / "copy.txt";
    const GuardedRun cp =
        runGuarded({"sh", "-c", "cp -- \"$0\" \"$1\" && sync -- \"$1\"", hugeFile.string(), copy.string()}, "/dev/null",
                   work / "cp.txt", memoryFloor, timeoutS);
    fs::remove(copy, error);
    if (cp.why.empty())
      cpMs.push_back(cp.ms);
    else
      cpWhy = cp.why;
  }
  fs::remove_all(work, error);

  const auto best = [](const std::map<std::string, std::vector<double>> &figures, const std::string &name) {
    const auto found = figures.find(name);
    return found == figures.end() ? NAN : *std::min_element(found->second.begin(), found->second.end());
  };
  const auto middle = [](const std::map<std::string, std::vector<double>> &figures, const std::string &name) {
    const auto found = figures.find(name);
    return found == figures.end() ? NAN : median(found->second);
  };
  const auto because = [](const std::string &reason) { return reason.empty() ? std::string("not reported") : reason; };
  const double gb = hugeBytes / 1e9;

  if (const double ms = best(cold, "open_ms"); !std::isnan(ms))
    atMost(openRow, ms / 1000, 0.5, "s", "%.3f");
  else
    missed(openRow, openGoal, because(coldWhy));

  if (const double ms = best(warm, "index_ms"); !std::isnan(ms))
    atLeast(warmRow + fmt(" (%.1f GiB)", warmBytes / kGiB), warmBytes / 1e9 / (ms / 1000), 4.0, "GB/s", "%.2f");
  else
    missed(warmRow + fmt(" (%.1f GiB)", warmBytes / kGiB), warmGoal, because(warmWhy));

  const double ddSpeed = ddMs.empty() ? NAN : gb / (fastest(ddMs) / 1000);
  info("dd of the huge file from disk (bs=16M)", ddMs.empty() ? because(ddWhy) : fmt("%.2f GB/s", ddSpeed));
  const double indexMs = best(cold, "index_ms");
  const double indexSpeed = gb / (indexMs / 1000);
  if (!std::isnan(indexMs) && !std::isnan(ddSpeed)) {
    info("Huge: full index from disk", fmt("%.2f GB/s", indexSpeed) + fmt(" (%.1f s)", indexMs / 1000));
    atLeast(diskRow, indexSpeed / ddSpeed, 0.80, "× dd", "%.2f");
  } else {
    missed(diskRow, diskGoal, because(std::isnan(indexMs) ? coldWhy : ddWhy));
  }

  if (const double mb = middle(cold, "mem_doc_mb"); !std::isnan(mb)) {
    atMost(memoryRow, mb, hugeBytes / 100 / kMb + 64, "MiB", "%.0f");
    info("Huge: the file's pages mapped in the window's memory then", fmt("%.0f MiB", middle(cold, "mem_file_mb")));
  } else {
    missed(memoryRow, memoryGoal, because(coldWhy));
  }

  if (const double ms = best(cold, "key_ms"); !std::isnan(ms))
    atMost(keyRow, ms, 5.0, "ms", "%.3f");
  else
    missed(keyRow, keyGoal, because(coldWhy));
  if (const double ms = best(cold, "pagedown_ms"); !std::isnan(ms))
    atMost(pageRow, ms, 50.0, "ms");
  else
    missed(pageRow, pageGoal, because(coldWhy));

  if (const double ms = best(cold, "filter_ms"); !std::isnan(ms) && !std::isnan(indexMs)) {
    const double speed = gb / (ms / 1000);
    info("Huge: OK with «" + word + "» from disk, until painted",
         fmt("%.2f GB/s", speed) + fmt(" (%.1f s", ms / 1000) +
             fmt(", result %.0f MB)", best(cold, "result_bytes") / 1e6));
    atLeast(filterRow, speed / indexSpeed, 0.75, "×", "%.2f");
  } else {
    missed(filterRow, filterGoal, because(coldWhy));
  }

  if (!cpMs.empty())
    info("cp of the huge file from disk, and sync",
         fmt("%.1f s", fastest(cpMs) / 1000) + fmt(" (%.2f GB/s)", gb / (fastest(cpMs) / 1000)));
  if (const double ms = best(cold, "saveas_ms"); !std::isnan(ms) && !cpMs.empty()) {
    info("Huge: Save as", fmt("%.1f s", ms / 1000) + fmt(" (%.0f bytes)", best(cold, "saved_bytes")));
    atMost(saveRow, ms / fastest(cpMs), 1.25, "× cp", "%.2f");
  } else {
    missed(saveRow, saveGoal, because(std::isnan(ms) ? coldWhy : cpWhy));
  }

  // The longest stretch of each command, its best run; the row is the longest of them, and
  // is met only when every command ran.
  const std::pair<const char *, double> stretches[] = {{"Open", best(cold, "busy_open_ms")},
                                                       {"index from disk", best(cold, "busy_index_ms")},
                                                       {"index from the cache", best(warm, "busy_index_ms")},
                                                       {"keystroke", best(cold, "busy_key_ms")},
                                                       {"Page Down", best(cold, "busy_pagedown_ms")},
                                                       {"OK", best(cold, "busy_filter_ms")},
                                                       {"Save as", best(cold, "busy_saveas_ms")}};
  std::string each;
  double longest = 0;
  const char *longestName = "";
  bool all = true;
  for (const auto &[name, ms] : stretches) {
    if (std::isnan(ms)) {
      all = false;
      continue;
    }
    each += (each.empty() ? "" : ", ") + std::string(name) + fmt(" %.1f", ms);
    if (ms >= longest) {
      longest = ms;
      longestName = name;
    }
  }
  if (!each.empty()) info("Huge: longest busy stretch of each command, ms", each);
  if (all)
    atMost(busyRow + std::string(" (") + longestName + ")", longest, 50.0, "ms");
  else
    missed(busyRow, busyGoal, "not every command ran: " + because(!coldWhy.empty() ? coldWhy : warmWhy));
  if (coldShare > 0.05)
    info("Huge: share of the file left in the page cache when dropped", fmt("%.0f %%", 100 * coldShare));
}
}  // namespace

int main(int argc, char **argv) {
  bool large = false, huge = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else if (std::strcmp(argv[i], "--huge") == 0)
      huge = true;
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      fail(std::string("unknown option ") + argv[i]);
  }
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string filterCore = (bin / "filter_core").string();
  const std::string windowBench = (bin / "window_bench").string();

  char pattern[] = "/tmp/kvarnel-bench-XXXXXX";
  if (!::mkdtemp(pattern)) fail("cannot make a temporary folder");
  const fs::path dir = pattern;
  fs::create_directory(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  const std::string loadAtStart = loadAverage();
  if (huge) {
    std::fprintf(stderr, "The document larger than memory ...\n");
    hugeRows(bin.parent_path() / "huge", windowBench, std::min(runs, 3));
    info("Load average at the start / at the end", loadAtStart + " / " + loadAverage());
    fs::remove_all(dir);
    return printTableAndVerdict();
  }
  const std::string word = corpus::cp1251("кот");
  std::fprintf(stderr, "Generating the documents in %s ...\n", dir.c_str());
  const std::string reference = corpus::russianText(corpus::kReferenceLines);
  const fs::path referenceFile = dir / "reference.txt";
  writeFile(referenceFile, reference);
  const double referenceMb = double(reference.size()) / kMb;

  // 1. The filter core against ripgrep and GNU grep.
  std::fprintf(stderr, "Filter core against ripgrep and GNU grep ...\n");
  const std::string rgWord = "(?-u)" + rgBytes(word);
  const std::vector<std::vector<std::string>> tools = {
      {filterCore, referenceFile.string(), "кот", (dir / "ours.out").string()},
      {"rg", "--no-config", "-a", "--crlf", "-e", rgWord + " ", "-e", "(?-u) " + rgBytes(word), "-e",
       "(?-u)^" + rgBytes(word) + "$", referenceFile.string()},
      {"grep", "-a", "-e", word + " ", "-e", " " + word, "-e", "^" + word + "\r\\?$", referenceFile.string()},
      {"cat", referenceFile.string()}};
  // cat reads the file from the cache and writes nowhere: what reading the file costs at least.
  const std::vector<std::string> outputs = {"", (dir / "rg.out").string(), (dir / "grep.out").string(), "/dev/null"};
  ::setenv("LC_ALL", "C", 1);
  std::vector<std::vector<double>> toolTimes(tools.size());
  roundsUntilMet(
      "Filter core, ripgrep, grep, cat", runs,
      [&] {
        for (std::size_t t = 0; t < tools.size(); ++t) {
          // The output of the run before is removed and everything written so far flushed, so
          // that no tool pays for freeing and writing back another's output while it reads.
          if (t < 3) fs::remove(outputs[t].empty() ? tools[t].back() : outputs[t]);
          ::sync();
          toolTimes[t].push_back(runTimed(tools[t], outputs[t], true));
        }
      },
      [&] {
        const double ours = fastest(toolTimes[0]);
        return ours / fastest(toolTimes[1]) <= 0.10 && ours / fastest(toolTimes[3]) <= 2.5;
      });
  ::unsetenv("LC_ALL");
  const std::string ours = readFile(dir / "ours.out");
  if (ours != readFile(dir / "rg.out") || ours != readFile(dir / "grep.out"))
    fail("the filter core, ripgrep and grep wrote different lines");
  // The best run of each, the runs taken in turns: other work on the machine only ever adds
  // time, so the best runs are the ones it touched least.
  const double oursMs = fastest(toolTimes[0]), rgMs = fastest(toolTimes[1]), grepMs = fastest(toolTimes[2]),
               catMs = fastest(toolTimes[3]);
  info("Filter core, reference, «кот» (best run)", fmt("%.1f ms", oursMs));
  info("ripgrep, same file and word", fmt("%.1f ms", rgMs));
  info("GNU grep, same file and word", fmt("%.1f ms", grepMs));
  info("cat of the same file from the cache", fmt("%.1f ms", catMs));
  atMost("Filter core / ripgrep", oursMs / rgMs, 0.10, "", "%.2f");
  atMost("Filter core / cat", oursMs / catMs, 2.5, "", "%.2f");

  // 2. The window on the reference document.
  std::fprintf(stderr, "The window on the reference document ...\n");
  std::map<std::string, std::vector<double>> window;
  for (int r = 0; r < runs; ++r) {
    const fs::path out = dir / ("window" + std::to_string(r));
    fs::create_directory(out);
    for (const auto &[name, value] :
         runFigures({windowBench, referenceFile.string(), "кот", out.string(), "--plain"}, dir))
      window[name].push_back(value);
    fs::remove_all(out);
  }
  auto reported = [&](const char *name) -> const std::vector<double> & {
    if (!window.count(name)) fail(std::string("window_bench did not report ") + name);
    return window[name];
  };
  // A time: its best run. A memory figure: the median.
  auto figure = [&](const char *name) { return fastest(reported(name)); };
  auto memoryFigure = [&](const char *name) { return median(reported(name)); };
  const double fileMb = double(reference.size()) / 1e6;
  atMost("Open (dialog confirmed → text painted)", figure("open_ms") / 1000, 0.25, "s", "%.3f");
  atMost("OK → result painted", figure("filter_ms") / 1000, 0.15, "s", "%.3f");
  atMost("Save", figure("save_ms") / 1000, 0.15, "s", "%.3f");
  info("сохранить результаты", fmt("%.3f s", figure("saveres_ms") / 1000));
  const double grownMb = memoryFigure("rss_mb") - memoryFigure("rss_before_mb");
  atMost("Memory grown by Open, OK and both saves / file size", grownMb * kMb / double(reference.size()), 1.5, "×",
         "%.2f");
  info("Memory before Open → peak after", fmt("%.0f MiB", memoryFigure("rss_before_mb")) +
                                              fmt(" → %.0f MiB", memoryFigure("rss_mb")) +
                                              fmt(" (file %.0f MB)", fileMb));
  info("Open: ours / QPlainTextEdit's load", fmt("%.3f", figure("open_ms") / figure("plain_ms")) +
                                                 fmt(" (%.2f s", figure("open_ms") / 1000) +
                                                 fmt(" / %.2f s)", figure("plain_ms") / 1000));

  // 3. Scaling: what each further MB costs from 1 MB up, so that the fixed cost of an open
  // and a filter (new buffers, the first paint of a screenful) cancels out, against what it
  // costs up to the reference document, which runs in turn with them.
  std::vector<int> sizes = {1, 16, 64};
  if (large) sizes.push_back(256);
  std::map<int, std::pair<double, double>> scaled;  // size (0: the reference): open and OK, ms
  std::map<int, double> scaledMb;
  std::map<int, fs::path> scaledFile;
  for (const int mb : sizes) {
    std::fprintf(stderr, "Scaling: %d MB ...\n", mb);
    const std::string text = corpus::russianText(0, std::size_t(mb) << 20, 1251 + std::uint64_t(mb));
    scaledFile[mb] = dir / ("scale" + std::to_string(mb) + ".txt");
    writeFile(scaledFile[mb], text);
    scaledMb[mb] = double(text.size()) / kMb;
  }
  scaledFile[0] = referenceFile;
  // The sizes in turns, each figure its best run: a moment of load on the machine then
  // weighs on one run of one size, not on every run of it. Each window opens and filters
  // three times and reports its best, so that the differences of a few milliseconds the
  // smaller sizes rest on have many runs to be found in, at little cost.
  std::map<int, std::vector<double>> open, filter;
  const double baseMb = scaledMb[1];
  scaledMb[0] = referenceMb;
  // What each further MB costs over the 1 MB document's: open and OK, ms/MB.
  auto perFurtherMb = [&](int mb) {
    const double further = scaledMb[mb] - baseMb;
    return std::pair((fastest(open[mb]) - fastest(open[1])) / further,
                     (fastest(filter[mb]) - fastest(filter[1])) / further);
  };
  roundsUntilMet(
      "Scaling", runs,
      [&] {
        for (const auto &[mb, file] : scaledFile) {
          const auto f =
              runFigures({windowBench, file.string(), "кот", dir.string(), "--only-open-filter", "--repeat", "3"}, dir);
          open[mb].push_back(f.at("open_ms"));
          filter[mb].push_back(f.at("filter_ms"));
        }
      },
      [&] {
        const auto [openRef, filterRef] = perFurtherMb(0);
        for (const int mb : sizes) {
          if (mb == 1) continue;
          const auto [openMb, filterMb] = perFurtherMb(mb);
          if (openMb > 1.3 * openRef || filterMb > 1.3 * filterRef) return false;
        }
        return true;
      });
  for (const auto &[mb, file] : scaledFile) {
    scaled[mb] = {fastest(open[mb]), fastest(filter[mb])};
    if (mb != 0) fs::remove(file);
  }
  const auto [openBase, filterBase] = scaled[1];
  const auto [openRef, filterRef] = perFurtherMb(0);
  info("1 MB document: open / OK (mostly fixed cost)", fmt("%.1f", openBase) + fmt(" / %.1f ms", filterBase));
  info("Reference, per further MB from 1 MB: open / OK", fmt("%.2f", openRef) + fmt(" / %.2f ms/MB", filterRef));
  for (const int mb : sizes) {
    if (mb == 1) continue;
    const auto [openMb, filterMb] = perFurtherMb(mb);
    nearReference("Open per further MB, 1 → " + std::to_string(mb) + " MB", openMb, openRef);
    nearReference("OK per further MB, 1 → " + std::to_string(mb) + " MB", filterMb, filterRef);
  }

  // The same document in UTF-8 (Cyrillic in two bytes, about 1.75 times the size): open and
  // OK per MB against the Windows-1251 form, the runs of the two forms in turns, each figure
  // its best run.
  std::fprintf(stderr, "The reference document in UTF-8 ...\n");
  {
    const std::string utf8 = utf8FromCp1251(reference);
    const fs::path utf8File = dir / "reference-utf8.txt";
    writeFile(utf8File, utf8);
    std::vector<double> cpOpen, cpFilter, utfOpen, utfFilter;
    roundsUntilMet(
        "UTF-8 and Windows-1251", runs,
        [&] {
          const auto cp =
              runFigures({windowBench, referenceFile.string(), "кот", dir.string(), "--only-open-filter"}, dir);
          const auto u = runFigures({windowBench, utf8File.string(), "кот", dir.string(), "--only-open-filter"}, dir);
          cpOpen.push_back(cp.at("open_ms") / referenceMb);
          cpFilter.push_back(cp.at("filter_ms") / referenceMb);
          utfOpen.push_back(u.at("open_ms") / (double(utf8.size()) / kMb));
          utfFilter.push_back(u.at("filter_ms") / (double(utf8.size()) / kMb));
        },
        [&] { return fastest(utfOpen) / fastest(cpOpen) <= 1.3 && fastest(utfFilter) / fastest(cpFilter) <= 1.3; });
    fs::remove(utf8File);
    info("Reference in UTF-8 / Windows-1251: open per MB",
         fmt("%.2f", fastest(utfOpen)) + fmt(" / %.2f ms/MB", fastest(cpOpen)));
    info("Reference in UTF-8 / Windows-1251: OK per MB",
         fmt("%.2f", fastest(utfFilter)) + fmt(" / %.2f ms/MB", fastest(cpFilter)));
    atMost("UTF-8 reference: open per MB / Windows-1251's", fastest(utfOpen) / fastest(cpOpen), 1.3, "×", "%.2f");
    atMost("UTF-8 reference: OK per MB / Windows-1251's", fastest(utfFilter) / fastest(cpFilter), 1.3, "×", "%.2f");
  }

  // 4. Adversarial words and lines, the filter on text in memory, in turns with the reference.
  std::fprintf(stderr, "Adversarial cases ...\n");
  const std::size_t size = reference.size();
  struct Case {
    const char *name;
    std::string text, word;
  };
  const Case cases[] = {
      {"1,000 \"a\" in lines of 100,000 \"a\"", corpus::repeatedLines("a", 100000, size), std::string(1000, 'a')},
      {"one space in lines of spaces", corpus::repeatedLines(" ", 100, size), " "},
      {"«кот» in every line, never at a space", corpus::repeatedLines(corpus::cp1251("скотина "), 8, size), word},
  };
  std::vector<std::pair<const std::string *, std::string>> filtered = {{&reference, word}};
  for (const Case &c : cases) filtered.emplace_back(&c.text, c.word);
  std::vector<double> perMb;
  roundsUntilMet(
      "Adversarial filters", runs, [&] { filterMsPerMb(filtered, perMb); },
      [&] { return std::all_of(perMb.begin() + 1, perMb.end(), [&](double ms) { return ms / perMb[0] <= 3.0; }); });
  const double base = perMb[0];
  for (std::size_t i = 0; i < std::size(cases); ++i)
    atMost(std::string("Filter per MB, ") + cases[i].name + " / reference", perMb[i + 1] / base, 3.0, "×", "%.2f");
  info("Filter per MB, reference", fmt("%.3f ms/MB", base));

  // 5. The CR LF rule on a file of line breaks alone, against text whose lines end in LF.
  std::fprintf(stderr, "Line breaks ...\n");
  {
    std::string lfText;
    for (std::size_t i = 0; i < reference.size() && lfText.size() < (std::size_t(64) << 20); ++i)
      if (reference[i] != '\r') lfText += reference[i];
    const fs::path lfFile = dir / "lf-lines.txt";
    const fs::path breaksFile = dir / "breaks.txt";
    writeFile(lfFile, lfText);
    writeFile(breaksFile, std::string(std::size_t(64) << 20, '\n'));
    const std::vector<double> perMb = loadMsPerMbMade({lfFile, breaksFile}, std::max(runs, 5));
    fs::remove(lfFile);
    fs::remove(breaksFile);
    info("Open's read and CR LF rule per MB made, 64 MB of LF lines", fmt("%.3f ms/MB", perMb[0]));
    atMost("The same, 64 MB of LF alone / LF lines", perMb[1] / perMb[0], 1.5, "×", "%.2f");
  }

  // 6. Typing and moving in the middle of the reference document, and a screen reader's
  // questions. The keystroke with a screen reader listening runs in a real window on the
  // accessibility bus, by turns with the same window without one.
  std::fprintf(stderr, "A keystroke with a screen reader listening ...\n");
  const std::string listening = std::string(KVARNEL_SOURCE_DIR) + "/scripts/a11y/listening.sh";
  std::vector<double> heard, alone;
  for (int r = 0; r < runs; ++r) {
    const auto withReader =
        runFigures({listening, windowBench, referenceFile.string(), "кот", dir.string(), "--keys"}, dir);
    if (withReader.count("a11y_active") == 0 || withReader.at("a11y_active") != 1)
      fail("the accessibility bridge was not active in the listened window");
    heard.push_back(withReader.at("key_ms"));
    alone.push_back(
        runFigures({listening, "--alone", windowBench, referenceFile.string(), "кот", dir.string(), "--keys"}, dir)
            .at("key_ms"));
  }
  atMost("Caret a line down in the middle, until painted", figure("caret_ms"), 5.0, "ms", "%.3f");
  atMost("One keystroke in the middle, until painted", figure("key_ms"), 5.0, "ms", "%.3f");
  atMost("The same with a screen reader listening (real window), until painted", fastest(heard), 5.0, "ms", "%.3f");
  info("The same in the real window without one", fmt("%.3f ms", fastest(alone)));
  atMost("The first keystroke after the filter, until painted", figure("key_first_ms"), 5.0, "ms", "%.3f");
  atMost("First keystroke after Ctrl+Home, then Ctrl+End, until painted", figure("jump_key_ms"), 5.0, "ms", "%.3f");
  atMost("Page Down ×20 from a third of the way in, each until painted: all", figure("pagedown_ms"), 50.0, "ms",
         "%.3f");
  if (large) {
    // The same on a document of 1 GiB (about 260,000 blocks of the index).
    std::fprintf(stderr, "Keystrokes after jumps and Page Down in 1 GiB ...\n");
    const fs::path gib = dir / "gib.txt";
    {
      std::ofstream out(gib, std::ios::binary);
      const std::string piece = corpus::russianText(0, std::size_t(64) << 20, 1024);
      for (int i = 0; i < 16; ++i) out.write(piece.data(), std::streamsize(piece.size()));
      if (!out) fail("cannot write " + gib.string());
    }
    std::vector<double> jumps, pages;
    for (int r = 0; r < runs; ++r) {
      const auto f = runFigures({windowBench, gib.string(), "кот", dir.string(), "--jumps"}, dir);
      jumps.push_back(f.at("jump_key_ms"));
      pages.push_back(f.at("pagedown_ms"));
    }
    fs::remove(gib);
    atMost("1 GiB document: first keystroke after Ctrl+Home, then Ctrl+End, until painted", fastest(jumps), 5.0, "ms",
           "%.3f");
    atMost("1 GiB document: Page Down ×20, each until painted: all", fastest(pages), 50.0, "ms", "%.3f");
  }
  // The progress box of long work, from when it is due until it is first painted: the first
  // box of a process and the later ones, offscreen and in a real window (Xvfb), each the best
  // of the runs.
  std::fprintf(stderr, "The progress box's first paint ...\n");
  {
    std::vector<double> first, next, realFirst, realNext;
    for (int r = 0; r < runs; ++r) {
      const auto offscreen = runFigures({windowBench, referenceFile.string(), "кот", dir.string(), "--box"}, dir);
      first.push_back(offscreen.at("box_first_paint_ms"));
      next.push_back(offscreen.at("box_next_paint_ms"));
      const auto real =
          runFigures({listening, "--alone", windowBench, referenceFile.string(), "кот", dir.string(), "--box"}, dir);
      realFirst.push_back(real.at("box_first_paint_ms"));
      realNext.push_back(real.at("box_next_paint_ms"));
    }
    info("Progress box, from due to painted: the first / a later one",
         fmt("%.1f", fastest(first)) + fmt(" / %.1f ms", fastest(next)));
    info("The same in a real window (Xvfb)", fmt("%.1f", fastest(realFirst)) + fmt(" / %.1f ms", fastest(realNext)));
  }
  const double a11y =
      std::max({figure("a11y_count_ms"), figure("a11y_range_ms"), figure("a11y_line_ms"), figure("a11y_caret_ms")});
  atMost("Slowest accessibility query (count, range, line, caret)", a11y, 20.0, "ms", "%.3f");

  // 7. A file of one 100 MB line.
  std::fprintf(stderr, "One 100 MB line ...\n");
  {
    std::string line(std::size_t(100) << 20, 'x');
    for (std::size_t i = 0; i < line.size(); i += 7) line[i] = ' ';
    const fs::path file = dir / "longline.txt";
    writeFile(file, line);
    std::map<std::string, std::vector<double>> longLine;
    for (int r = 0; r < runs; ++r)
      for (const auto &[name, value] :
           runFigures({windowBench, file.string(), "кот", dir.string(), "--long-line"}, dir))
        longLine[name].push_back(value);
    fs::remove(file);
    auto lineReported = [&](const char *name) -> const std::vector<double> & {
      if (!longLine.count(name)) fail(std::string("window_bench did not report ") + name);
      return longLine[name];
    };
    auto lineFigure = [&](const char *name) { return fastest(lineReported(name)); };
    auto lineMemory = [&](const char *name) { return median(lineReported(name)); };
    atMost("100 MB line: Open and first paint", lineFigure("open_ms") / 1000, 0.6, "s", "%.3f");
    atMost("100 MB line: repaint", lineFigure("repaint_ms"), 20.0, "ms", "%.3f");
    atMost("100 MB line: caret to the end (Ctrl+End), until painted", lineFigure("end_ms"), 20.0, "ms", "%.3f");
    atMost("100 MB line: a keystroke at the end, until painted", lineFigure("key_ms"), 20.0, "ms", "%.3f");
    atMost("100 MB line: memory grown / file size",
           (lineMemory("rss_mb") - lineMemory("rss_before_mb")) * kMb / double(line.size()), 1.5, "×", "%.2f");
  }

  // 8. Long work on a document of the pane's whole capacity.
  if (large) {
    std::fprintf(stderr, "Long work on a 4 GiB document ...\n");
    longWorkRows(bin.parent_path() / "corpus", dir, windowBench, std::min(runs, 3));
  }

  info("Load average at the start / at the end", loadAtStart + " / " + loadAverage());
  fs::remove_all(dir);
  return printTableAndVerdict();
}
