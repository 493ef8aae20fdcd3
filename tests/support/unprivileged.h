#pragma once
// Runs one test of this test program as a user without root's privileges: this user when
// it is not root, otherwise nobody (through setpriv or runuser). A copy of the program is
// made in folder, so the other user can run it wherever the build lies (a home folder may
// be closed to others); folder must be open to that user.

#include <QMap>
#include <QString>

struct UnprivilegedRun {
  bool started = false;
  int exitCode = -1;
  QString output;
};

UnprivilegedRun runTestUnprivileged(const QString &folder, const QString &testName,
                                    const QMap<QString, QString> &environment);

// True when the run passed exactly one test and skipped none.
bool passedOneTest(const UnprivilegedRun &run);
