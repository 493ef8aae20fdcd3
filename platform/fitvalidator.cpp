#include "platform/fitvalidator.h"

#include <utility>

#include "core/fittext.h"

FitValidator::FitValidator(std::function<TextEncoding()> encoding, QObject *parent)
    : QValidator(parent), encoding_(std::move(encoding)) {}

QValidator::State FitValidator::validate(QString &input, int &) const {
  // A single line: a line break that got in becomes "?" too.
  input = fitToEncoding(input, encoding_());
  input.replace(QLatin1Char('\r'), QLatin1Char('?')).replace(QLatin1Char('\n'), QLatin1Char('?'));
  return Acceptable;
}
