#pragma once
// The text pane as assistive technologies see it: an editable text whose every query is
// answered from the pane's index (offsets in UTF-16 units), and the events they expect.

#include <QString>
#include <cstdint>

#include "core/textbuffer.h"

class TMemo;

// Makes TMemo panes answer with the interface below; once per program is enough.
void installMemoAccessibility();

// What an assistive technology must be told of a change of [from, to): taken before the
// change, sent after it. Costs nothing while no assistive technology listens.
struct AccessibleChange {
  bool active = false;
  std::int64_t unit = 0;
  QString removed;
};
AccessibleChange accessibleChangeBegin(const TMemo *memo, TextPos from, TextPos to);
void accessibleChangeEnd(TMemo *memo, const AccessibleChange &change, TextPos from, TextPos to);
void notifyAccessibleCaret(TMemo *memo);
void notifyAccessibleSelection(TMemo *memo);
