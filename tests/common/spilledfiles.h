#pragma once
// What this process holds of the files in a folder: its descriptors and mappings of them,
// unnamed files included (the system names those "<folder>/#<inode> (deleted)").
#include <dirent.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <fstream>
#include <string>

inline int filesHeldIn(const QString &folder) {
  const std::string prefix = QFile::encodeName(QDir(folder).canonicalPath()).toStdString() + "/";
  int held = 0;
  if (DIR *fds = ::opendir("/proc/self/fd")) {
    while (const dirent *entry = ::readdir(fds)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, std::size_t(n)).rfind(prefix, 0) == 0) ++held;
    }
    ::closedir(fds);
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(prefix) != std::string::npos) ++held;
  return held;
}

// The names a folder lists, but for . and ..
inline QStringList namesIn(const QString &folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}
