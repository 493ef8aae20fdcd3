#include "core/fittext.h"

QString fitToEncoding(const QString &text, TextEncoding encoding) {
  const bool utf8 = encoding == TextEncoding::Utf8;
  // Never longer than text: a character is kept or becomes one "?", a pair at most two.
  QString out(text.size(), Qt::Uninitialized);
  QChar *o = out.data();
  const QChar *p = text.constData();
  const QChar *const end = p + text.size();
  while (p < end) {
    const QChar c = *p++;
    if (c.isHighSurrogate() && p < end && p->isLowSurrogate()) {
      if (utf8) {
        *o++ = c;
        *o++ = *p;
      } else {
        *o++ = QLatin1Char('?');
      }
      ++p;
      continue;
    }
    const bool fits = !c.isSurrogate() && (utf8 || codec::unicodeToCp1251(c.unicode()) >= 0);
    *o++ = fits ? c : QLatin1Char('?');
  }
  out.truncate(o - out.constData());
  return out;
}
