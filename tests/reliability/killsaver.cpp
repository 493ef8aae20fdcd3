// The child of the kill test: saves one of the two documents over the target with
// writeTextFile. It writes one byte to its standard output just before the save begins,
// so the parent can time the kill from there, and exits 0 once the save is through.
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "document/textfile.h"
#include "killcontent.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TARGET A|B SIZE\n", argv[0]);
    return 2;
  }
  const std::string text = killTestContent(argv[2][0], std::strtoull(argv[3], nullptr, 10));
  const char ready = 'r';
  if (::write(STDOUT_FILENO, &ready, 1) != 1) return 3;
  try {
    writeTextFile(QString::fromLocal8Bit(argv[1]), text);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
