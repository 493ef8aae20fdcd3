/*
 * Keeps the document state and question texts that the document's handlers share.
 */
#include "document/filechanged.h"

bool FileChanged = false;

DocumentFileSeen DocumentFile;

QString SaveQuestion() { return QStringLiteral("Файл изменен! Хотите сохранить?"); }

QString ChangedOnDiskQuestion() { return QStringLiteral("Файл изменён другой программой. Перезаписать?"); }
