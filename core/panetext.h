#pragma once
// The two conversions of text crossing a pane's edge, which a whole document may go
// through at once (Select All and Copy, a paste or drop of a large text): the pane's bytes
// as the UTF-16 text other programs take, and text from outside as the pane's bytes. Each
// runs in one pass; above a few MiB it is cut into pieces that run at once, and a control
// sees its progress and may stop it (WorkCancelled) between pieces of a MiB.

#include <QString>
#include <QStringView>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/workcontrol.h"

// bytes of a pane in encoding as UTF-16 with LF line breaks: each CR LF becomes one LF, a
// malformed byte of UTF-8 one U+FFFD (as TextBuffer::utf16Text gives them).
QString textWithLfBreaks(std::string_view bytes, TextEncoding encoding, WorkControl *control = nullptr);

// What encodeForPane gives for text: the characters encoding cannot hold (and unpaired
// surrogates) as "?", every line break (CR, LF, CR LF, U+2028, U+2029) as CR LF.
std::string encodeForPane(QStringView text, TextEncoding encoding, WorkControl *control);
