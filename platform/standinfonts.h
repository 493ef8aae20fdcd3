#pragma once
// The form description names Windows faces at sizes designed for 96 pixels per inch. On
// this platform each is shown in a stand-in face at the designed pixel height, whatever the
// screen's resolution.

#include <QFont>

class QWidget;

// The stand-in for designed (a face and a point size at 96 pixels per inch), for a device
// of dpi pixels per inch. Faces without a stand-in keep their family.
QFont standInFont(const QFont &designed, qreal dpi);
// Gives form and each of its widgets whose font the description sets its stand-in.
void UseStandInFonts(QWidget *form);
