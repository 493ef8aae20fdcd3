/*
 * Two stateless text helpers that build new strings from a path or a message.
 */
#include "core/apptitle.h"

#include <QFileInfo>

QString applicationTitleFromPath(const QString &executablePath) {
  QString name = QFileInfo(executablePath).fileName();
  const qsizetype dot = name.indexOf(QLatin1Char('.'));
  // A name that starts with its dot, such as ".bin", becomes empty.
  if (dot >= 0) name.truncate(dot);
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

QString errorReportText(const QString &message) {
  // The emptiness test comes first because back() requires at least one character.
  if (!message.isEmpty() && message.back().unicode() > u'.') return message + QLatin1Char('.');
  return message;
}
