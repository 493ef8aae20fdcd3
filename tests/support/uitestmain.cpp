// The UI tests' main: one application object for the whole run, as in the program.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/application.h"
#include "support/offscreenscreen.h"

namespace {

// Every Qt warning fails the test that caused it (a binding to a missing handler is one),
// except what the offscreen platform says about features it lacks.
void failOnWarning(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  if (message.contains(QLatin1String("This plugin does not support"))) return;
  ADD_FAILURE() << "Qt warning: " << message.toStdString();
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no application (and no display).
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // The tests need no display. The offscreen platform's screen is as large as a usual
  // desktop's (1920 x 1080), or as KVARNEL_TEST_SCREEN ("WIDTHxHEIGHT") tells.
  int width = 1920, height = 1080;
  if (const char *screen = std::getenv("KVARNEL_TEST_SCREEN")) std::sscanf(screen, "%dx%d", &width, &height);
  const std::string screenFile = useOffscreenScreen(width, height);
  // Qt warns (and the tests make warnings fatal) when there is no runtime folder.
  std::string runtimeDir;
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    char pattern[] = "/tmp/kvarnel-runtime-XXXXXX";
    if (const char *made = ::mkdtemp(pattern)) {
      runtimeDir = made;
      ::setenv("XDG_RUNTIME_DIR", made, 1);
    }
  }
  // A home folder of their own, so that whatever the program or Qt might keep there is
  // seen (and the user's own is left alone).
  char homePattern[] = "/tmp/kvarnel-home-XXXXXX";
  const char *home = ::mkdtemp(homePattern);
  if (home) {
    ::setenv("HOME", home, 1);
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  }
  qInstallMessageHandler(failOnWarning);
  int qtArgc = 1;
  char *qtArgv[] = {argv[0], nullptr};
  int result;
  {
    TApplication app(qtArgc, qtArgv);
    if (!screenFile.empty()) {
      // Read once the platform is up; programs the tests start choose their own.
      ::unlink(screenFile.c_str());
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    app.Initialize();
    result = RUN_ALL_TESTS();
  }
  if (!runtimeDir.empty()) ::rmdir(runtimeDir.c_str());
  if (home) std::filesystem::remove_all(home);
  return result;
}
