#pragma once
// Typed, pasted or otherwise entered text as an encoding can hold it.

#include <QString>

#include "core/codec.h"

// text with every character that encoding cannot hold (and every unpaired surrogate)
// turned into "?"; a character outside the basic plane becomes one "?".
QString fitToEncoding(const QString &text, TextEncoding encoding);
