#pragma once
// The offscreen platform with a screen as large as a usual desktop's, for the UI tests and
// the window benchmark: by default Qt's offscreen screen is 800 x 800, on which the window
// is moved and shrunk to fit.

#include <unistd.h>
#include <cstdlib>
#include <string>

// Unless another platform is asked for, makes QT_QPA_PLATFORM the offscreen platform with
// one screen of width x height at 96 dpi, described in a temporary file whose name is
// returned (empty when none was made; the caller removes it).
inline std::string useOffscreenScreen(int width, int height) {
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && std::string(platform) != "offscreen") return {};
  std::string screenFile;
  char pattern[] = "/tmp/kvarnel-screen-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd >= 0) {
    screenFile = pattern;
    const std::string json =
        "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": " + std::to_string(width) +
        ", \"height\": " + std::to_string(height) + ", \"logicalDpi\": 96}]}";
    if (::write(fd, json.data(), json.size()) != ssize_t(json.size())) {
      ::unlink(pattern);
      screenFile.clear();
    }
    ::close(fd);
  }
  ::setenv("QT_QPA_PLATFORM", screenFile.empty() ? "offscreen" : ("offscreen:configfile=" + screenFile).c_str(), 1);
  return screenFile;
}
