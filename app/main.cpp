// Kvarnel: the document's lines that contain a word.
#include "mainwindow/formmain.h"
#include "platform/application.h"
#include "platform/memoaccessible.h"

#include <cstdlib>

int main(int argc, char **argv) {
  // Outside a desktop session there is no session bus, and D-Bus would start one for Qt's
  // first call, which outlives the program and is noted in ~/.dbus. An address that names no
  // transport makes that call fail at once instead.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
  // The program reads no command line: Qt sees only the program's name.
  int qtArgc = argc > 0 ? 1 : 0;
  char *qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  TApplication app(qtArgc, qtArgv);
  // A smaller window of the text for screen readers, where the real-window tests ask for one.
  setAccessibleWindowFromSetting(std::getenv(kAccessibleWindowVariable));
  Application->Initialize();
  Application->CreateForm(FormMain);
  return Application->Run();
}
