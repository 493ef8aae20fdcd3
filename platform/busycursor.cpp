/*
 * Pushes onto Qt's override cursor stack and pops it, so nesting works.
 */
#include "platform/busycursor.h"

#include <QApplication>
#include <QCursor>

BusyCursor::BusyCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }

BusyCursor::~BusyCursor() { QApplication::restoreOverrideCursor(); }
