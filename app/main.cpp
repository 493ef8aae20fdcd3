// Kvarnel: the document's lines that contain a word.
#include "mainwindow/formmain.h"
#include "platform/application.h"

int main(int argc, char **argv) {
  // The program reads no command line: Qt sees only the program's name.
  int qtArgc = argc > 0 ? 1 : 0;
  char *qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  TApplication app(qtArgc, qtArgv);
  Application->Initialize();
  Application->CreateForm(FormMain);
  return Application->Run();
}
