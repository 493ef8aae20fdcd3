// The child of the kill test: saves one of the two documents over the target with
// writeTextFile and stops itself (SIGSTOP) at a chosen point of the save, where the parent
// looks at the folder and kills it:
//   before   just before the save begins;
//   after    once the save is through;
//   N        once the save's temporary file holds N bytes: a file size limit of N bytes
//            makes the write that would pass it raise SIGXFSZ, whose handler stops the
//            process before the save can go on;
//   backup:N once the in-place path's copy of the old text holds N bytes (the same limit,
//            from the start of that copy);
//   write:N  once N bytes of the new text are written (the limit from the start of the
//            writing: into the file itself on the in-place path);
//   commit   once the new text is written and flushed, before it takes the old one's place.
// Continued instead of killed, it exits 0 once the save is through. With "named" it first
// makes the system refuse unnamed temporary files (O_TMPFILE), as file systems without
// them do, so the save's temporary file has a name from the start.
#include <sys/resource.h>
#include <unistd.h>
#include <QString>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unnamedfiles.h"
#include "core/textfile.h"
#include "core/textwriter.h"
#include "killcontent.h"

namespace {

void stopHere(int) { ::kill(::getpid(), SIGSTOP); }

// Sets the stops that depend on the stage of the save.
class Stops : public SaveObserver {
 public:
  explicit Stops(const std::string &stop) : stop_(stop) {}
  void stageBegins(SaveStage stage) override {
    if (stage == SaveStage::Commit && stop_ == "commit") ::raise(SIGSTOP);
    const std::string prefix = stage == SaveStage::Backup ? "backup:" : stage == SaveStage::Write ? "write:" : "";
    if (!prefix.empty() && stop_.rfind(prefix, 0) == 0) {
      const rlimit limit{std::strtoull(stop_.c_str() + prefix.size(), nullptr, 10), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::perror("file size limit");
    }
  }

 private:
  std::string stop_;
};

// Stops the process once it has written bytes bytes to a file in one go.
// (Only the handler, and no limit yet, with bytes RLIM_INFINITY.)
bool stopAtFileSize(rlim_t bytes) {
  struct sigaction action {};
  action.sa_handler = stopHere;
  sigemptyset(&action.sa_mask);
  const rlimit noCore{0, 0};
  const rlimit limit{bytes, RLIM_INFINITY};
  return ::sigaction(SIGXFSZ, &action, nullptr) == 0 && ::setrlimit(RLIMIT_CORE, &noCore) == 0 &&
         ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "named") == 0)) {
    std::fprintf(stderr, "usage: %s TARGET A|B SIZE before|after|commit|[backup:|write:]BYTES [named]\n", argv[0]);
    return 2;
  }
  const std::string text = killTestContent(argv[2][0], std::strtoull(argv[3], nullptr, 10));
  const std::string stop = argv[4];
  if (argc == 6 && !refuseUnnamedFiles()) {
    std::perror("seccomp");
    return 4;
  }
  const bool byStage = stop == "commit" || stop.find(':') != std::string::npos;
  if (stop != "before" && stop != "after" &&
      !stopAtFileSize(byStage ? RLIM_INFINITY : std::strtoull(stop.c_str(), nullptr, 10))) {
    std::perror("file size limit");
    return 4;
  }
  if (stop == "before") ::raise(SIGSTOP);
  try {
    Stops stops(stop);
    writeTextFile(QString::fromLocal8Bit(argv[1]), text, &stops);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (stop == "after") ::raise(SIGSTOP);
  return 0;
}
