#pragma once
#include <QString>

// The application's title made from the executable's path: the file name up to its
// first dot, with every letter after the first in lower case ("KVARNEL.bin" -> "Kvarnel").
QString applicationTitleFromPath(const QString &executablePath);

// The default error report's text: the message with a full stop appended when its last
// character's code is above the full stop's (a letter or digit, not a space, "!" or ")").
QString errorReportText(const QString &message);
