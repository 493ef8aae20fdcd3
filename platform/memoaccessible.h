#pragma once
// The text pane as assistive technologies see it: an editable text whose every query is
// answered from the pane's index (offsets in UTF-16 units), and the events they expect.
// Their offsets are ints, so a text of more units than kAccessibleWindowUnits is shown as a
// window of that many units around the caret, which moves with the caret.

#include <QString>
#include <cstdint>
#include <memory>

#include "core/textbuffer.h"
#include "platform/memoeditor.h"

class QAccessibleEvent;
class TMemo;

// The most UTF-16 units the interface shows at once.
inline constexpr std::int64_t kAccessibleWindowUnits = std::int64_t(1) << 30;

// Makes TMemo panes answer with the interface below; once per program is enough.
void installMemoAccessibility();

// What assistive technologies are told of the editor's changes: text inserted, removed
// or replaced, the caret moved, the selection changed. Costs nothing while none listens.
std::unique_ptr<MemoEditor::Listener> makeAccessibleNotices(TMemo *memo);
// For the tests, whose platform has no accessibility: every event is also handed to
// observer, and made even while no assistive technology is active (null: as before).
void setAccessibleEventObserver(void (*observer)(QAccessibleEvent *event));
// For the tests: texts of more than units UTF-16 units are shown as a window of that many
// (at least 16); 0 puts back kAccessibleWindowUnits. Panes follow it at their next change,
// caret move or query.
void setAccessibleWindowForTesting(std::int64_t units);
// The environment variable whose value, where it is set, is the window's size in units for
// the whole run: the real-window tests reach past a window of a few thousand units without a
// text of 2^30. A window only ever shows less at once, and moves with the caret all the same.
inline constexpr char kAccessibleWindowVariable[] = "KVARNEL_ACCESSIBLE_WINDOW_UNITS";
// Sets the window from such a value: a count of units from 16 to kAccessibleWindowUnits, in
// decimal digits alone. Anything else (null, empty, out of that range) changes nothing.
// Returns whether it set it.
bool setAccessibleWindowFromSetting(const char *value);
