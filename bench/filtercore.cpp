// The filter on its own, as a command-line tool like grep: reads a file with the program's
// reader, makes its line breaks CR LF as opening it would, keeps the lines that pass the
// word test with the program's filter and writes them to a file with the program's writer.
//   filter_core FILE WORD OUT     WORD in UTF-8, searched as its Windows-1251 bytes
#include <QString>
#include <cstdio>

#include "document/textfile.h"
#include "document/textformat.h"
#include "platform/codec.h"
#include "processing/wordfilter.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE WORD OUT\n", argv[0]);
    return 2;
  }
  try {
    const std::string word = codec::utf8ToCp1251(argv[2]);
    std::string text = readTextFile(QString::fromLocal8Bit(argv[1]));
    if (!hasOnlyCrLfBreaks(text)) text = normalizeLineBreaks(text);
    const std::string result = filterLines(text, word);
    writeTextFile(QString::fromLocal8Bit(argv[3]), result);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
