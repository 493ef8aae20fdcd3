#pragma once
// A validator for a single-line edit that turns every character its text's encoding cannot
// hold into "?" as it is typed or pasted, so what is shown is what is used.

#include <QValidator>
#include <functional>

#include "core/codec.h"

class FitValidator : public QValidator {
 public:
  FitValidator(std::function<TextEncoding()> encoding, QObject *parent);
  State validate(QString &input, int &pos) const override;

 private:
  std::function<TextEncoding()> encoding_;
};
