#include "document/filechanged.h"

bool FileChanged = false;

QString SaveQuestion() { return QStringLiteral("Файл изменен! Хотите сохранить?"); }
