#include "platform/standinfonts.h"

#include <QWidget>
#include <cmath>

namespace {

// "MS Sans Serif" is a bitmap face; Liberation Sans (fonts-liberation) has the metrics of
// Arial, which Windows itself puts in its place at sizes the bitmap face lacks. The bitmap
// face's large sizes run narrower than Arial ("Введите искомое слово:" takes 350 pixels at
// 32, Arial's metrics 361), so from 32 pixels up the narrow cut keeps every caption in its
// designed box.
QString standInFamily(const QString &family, int pixels) {
  if (family.compare(QLatin1String("MS Sans Serif"), Qt::CaseInsensitive) != 0) return family;
  return pixels >= 32 ? QStringLiteral("Liberation Sans Narrow") : QStringLiteral("Liberation Sans");
}

}  // namespace

QFont standInFont(const QFont &designed, qreal dpi) {
  QFont font = designed;
  if (designed.pointSizeF() <= 0) return font;
  const int pixels = int(std::lround(designed.pointSizeF() * 96.0 / 72.0));
  const QString family = standInFamily(designed.family(), pixels);
  if (family == designed.family()) return font;
  font.setFamilies({family});
  // In points, as the text panes' editor takes its size, at this device's resolution.
  font.setPointSizeF(pixels * 72.0 / dpi);
  return font;
}

void UseStandInFonts(QWidget *form) {
  QList<QWidget *> widgets = form->findChildren<QWidget *>();
  widgets.prepend(form);
  for (QWidget *w : widgets) {
    if (w == form || w->testAttribute(Qt::WA_SetFont)) w->setFont(standInFont(w->font(), w->logicalDpiY()));
  }
}
