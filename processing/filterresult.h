#pragma once
// The filter's result for a pane: the lines of a document that pass the word test, held in
// memory, or in an unnamed temporary file once they come to more than memory should hold.

#include <memory>
#include <string_view>

#include "core/textbuffer.h"
#include "core/textoriginal.h"
#include "core/workcontrol.h"

// The lines of document that pass the word test for word, each followed by CR LF, as
// appendFilteredRuns gives them: in memory, or, when they come to more than textSpillsToDisk
// lets memory hold, in an unnamed temporary file (mapped: data() is never null). A document
// too small to give such a result is filtered in one go, a larger one a window of its lines
// at a time, each window's result written out before the next window is read, so that the
// result is not held whole. A text in memory is read where it lies; a document kept on disk
// is read in pieces of whole lines at once, each a window of its pages at a time, so that
// its pages are never held whole either. control learns the
// document's bytes as the work and those done, and may stop it (WorkCancelled). Raises what
// SpillFile raises when the file cannot take the result (a full disk).
std::shared_ptr<const TextOriginal> filteredLines(const TextBuffer &document, std::string_view word,
                                                  WorkControl *control = nullptr);

// The bytes of the document that a window of the larger kind covers at least (whole lines
// past it), for the tests: 0 brings back the usual window.
void setFilterWindowForTesting(TextPos bytes);
