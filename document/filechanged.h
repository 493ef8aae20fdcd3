#pragma once
#include <QString>

#include "core/textwriter.h"

// True when a pane has changed since New, Open, Save or Save as last cleared it.
extern bool FileChanged;

// The question asked before unsaved changes would be dropped.
QString SaveQuestion();

// The document's file as the program last saw it: as Open found it, or as a save of the
// document left it. A Save that finds the file otherwise asks before it writes over it.
struct DocumentFileSeen {
  QString name;
  FileStamp stamp;
};
extern DocumentFileSeen DocumentFile;

// The question asked before a Save writes over a file that another program has changed.
QString ChangedOnDiskQuestion();
