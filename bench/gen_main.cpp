/*
 * Writes argv[1] lines of generated Russian text to the file argv[2].
 */
#include <cstdio>
#include <cstdlib>
#include "corpus.h"
int main(int argc, char **argv) {
  std::string t = corpus::russianText(std::strtoull(argv[1], nullptr, 10));
  FILE *f = std::fopen(argv[2], "wb");
  std::fwrite(t.data(), 1, t.size(), f);
  std::fclose(f);
}
