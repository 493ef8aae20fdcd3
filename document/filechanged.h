#pragma once
#include <QString>

// True when a pane has changed since New, Open, Save or Save as last cleared it.
extern bool FileChanged;

// The question asked before unsaved changes would be dropped.
QString SaveQuestion();
