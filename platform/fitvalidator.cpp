#include "platform/fitvalidator.h"

#include <utility>

FitValidator::FitValidator(std::function<TextEncoding()> encoding, QObject *parent)
    : QValidator(parent), encoding_(std::move(encoding)) {}

QValidator::State FitValidator::validate(QString &input, int &) const {
  const bool utf8 = encoding_() == TextEncoding::Utf8;
  for (qsizetype i = 0; i < input.size(); ++i) {
    const QChar c = input.at(i);
    if (c.isHighSurrogate() && i + 1 < input.size() && input.at(i + 1).isLowSurrogate()) {
      if (!utf8)
        input.replace(i, 2, QStringLiteral("?"));
      else
        ++i;
      continue;
    }
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.isSurrogate() ||
        (!utf8 && codec::unicodeToCp1251(c.unicode()) < 0))
      input[i] = QLatin1Char('?');
  }
  return Acceptable;
}
