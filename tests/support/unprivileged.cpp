/*
 * Copies the running test program into a folder and runs one test from the copy, dropping root
 * through setpriv or runuser when needed. The early returns leave started false and put the reason
 * in output, so passedOneTest rejects them like any failed run.
 */
#include "support/unprivileged.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

UnprivilegedRun runTestUnprivileged(const QString &folder, const QString &testName,
                                    const QMap<QString, QString> &environment) {
  UnprivilegedRun run;
  const QString exe = folder + "/unprivileged_test_copy";
  // QFile::copy refuses to overwrite, so a copy left by an earlier run must go first.
  QFile::remove(exe);
  if (!QFile::copy(QFileInfo("/proc/self/exe").canonicalFilePath(), exe)) {
    run.output = "cannot copy the test program to " + folder;
    return run;
  }
  ::chmod(QFile::encodeName(exe).constData(), 0755);
  const QStringList inner = {exe, "--gtest_filter=" + testName};
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The caller's values go in first, so the platform, home and runtime folder settings below win
  // over them.
  for (auto it = environment.begin(); it != environment.end(); ++it) env.insert(it.key(), it.value());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("HOME", folder);
  env.remove("XDG_RUNTIME_DIR");
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  if (::geteuid() != 0) {
    child.start(inner.first(), inner.mid(1));
  } else if (const QString setpriv = QStandardPaths::findExecutable("setpriv"); !setpriv.isEmpty()) {
    child.start(setpriv, QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + inner);
  } else if (const QString runuser = QStandardPaths::findExecutable("runuser"); !runuser.isEmpty()) {
    child.start(runuser, QStringList{"-u", "nobody", "--"} + inner);
  } else {
    run.output = "neither setpriv nor runuser (util-linux) is installed: cannot run as an unprivileged user";
    QFile::remove(exe);
    return run;
  }
  // False when the child cannot start or outlasts 60 seconds.
  run.started = child.waitForFinished(60000);
  run.exitCode = child.exitCode();
  run.output = QString::fromLocal8Bit(child.readAll());
  QFile::remove(exe);
  return run;
}

bool passedOneTest(const UnprivilegedRun &run) {
  // A filter that matches nothing also exits with 0, hence the check of the printed count.
  return run.started && run.exitCode == 0 && run.output.contains("[  PASSED  ] 1 test.") &&
         !run.output.contains("SKIPPED");
}
