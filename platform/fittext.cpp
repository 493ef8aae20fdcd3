/*
 * Copies text, putting one "?" for each character the encoding cannot hold.
 */
#include "platform/fittext.h"

QString fitToEncoding(const QString &text, TextEncoding encoding) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      if (encoding == TextEncoding::Utf8) {
        out += c;
        out += text.at(i + 1);
      } else {
        out += QLatin1Char('?');
      }
      // Skips the low half too: outside UTF-8 a pair yields one "?", not two.
      ++i;
      continue;
    }
    // An unpaired surrogate becomes "?" even in UTF-8.
    const bool fits = !c.isSurrogate() && (encoding == TextEncoding::Utf8 || codec::unicodeToCp1251(c.unicode()) >= 0);
    out += fits ? c : QLatin1Char('?');
  }
  return out;
}
