/*
 * Reads a file's bytes in sequence or at an offset, and turns the low-level reader's errors into
 * the exceptions callers see: a failed open names the path and a reason, a later failure only its
 * kind. A second source gives the same two reads over bytes in memory. In both sources a read may
 * give fewer bytes than asked, and readTextFile takes 0 as the end while it gathers a whole file
 * into one string.
 */
#include "core/textfile.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>

#include "core/exceptions.h"
#include "core/textwriter.h"

namespace {

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

[[noreturn]] void throwOpenError(const QString &path, const QString &reason) {
  throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileErrorPath(path), reason));
}

[[noreturn]] void throwCapacityError() { throw EOutOfResources(QStringLiteral("Text exceeds memo capacity")); }

const QString kNotRegular = QStringLiteral("Not a regular file");

// A failure of the reader once the file is open: grown past its limit, or a read error.
[[noreturn]] void throwReadFailure(const FileReader::Error &error) {
  if (error.failure == FileReader::Failure::TooLarge) throwCapacityError();
  throw EReadError(QStringLiteral("Stream read error"));
}

}  // namespace

QString fileErrorPath(const QString &path) { return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()); }

TextFileReader::TextFileReader(const QString &path, std::int64_t capacity) {
  // Not a file half put back behind a cancelled save.
  waitForSavesBehind();
  try {
    reader_.emplace(QFile::encodeName(path).constData(), capacity);
  } catch (const FileReader::Error &error) {
    // Each case ends in a function that never returns, so no case falls into the next and no
    // object is built without its reader.
    switch (error.failure) {
      case FileReader::Failure::NotRegular:
        throwOpenError(path, kNotRegular);
      case FileReader::Failure::Open:
        throwOpenError(path, systemReason(error.error));
      case FileReader::Failure::TooLarge:
      case FileReader::Failure::Read:
        throwReadFailure(error);
    }
  }
}

void TextFileReader::limitTo(std::int64_t capacity) {
  try {
    reader_->limitTo(capacity);
  } catch (const FileReader::Error &error) {
    throwReadFailure(error);
  }
}

TextFileReader::~TextFileReader() = default;

std::size_t TextFileReader::read(char *buffer, std::size_t max) {
  try {
    return reader_->read(buffer, max);
  } catch (const FileReader::Error &error) {
    throwReadFailure(error);
  }
}

std::size_t TextFileReader::readAt(std::int64_t offset, char *buffer, std::size_t max) {
  try {
    return reader_->readAt(offset, buffer, max);
  } catch (const FileReader::Error &error) {
    throwReadFailure(error);
  }
}

std::size_t MemoryByteSource::readAt(std::int64_t offset, char *buffer, std::size_t max) {
  // The sign is tested first, since a negative offset cast to unsigned would look huge. Past this
  // line the subtraction below cannot wrap. pos_ is left alone, so these reads do not disturb
  // read.
  if (offset < 0 || std::uint64_t(offset) >= bytes_.size()) return 0;
  const std::size_t n = std::min(max, bytes_.size() - std::size_t(offset));
  std::memcpy(buffer, bytes_.data() + offset, n);
  return n;
}

std::size_t MemoryByteSource::read(char *buffer, std::size_t max) {
  const std::size_t n = std::min(max, bytes_.size() - pos_);
  std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::string readTextFile(const QString &path, std::int64_t capacity) {
  TextFileReader reader(path, capacity);
  std::string bytes;
  bytes.resize(std::size_t(reader.size()));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer must grow before the next read, because asking for 0 bytes would look like the
    // end. With size 10000 all filled, it grows to 20000, the next read gives 0, and the final
    // resize cuts it back to 10000. An initial size of 0 starts at 4096, as doubling would leave
    // it 0.
    if (filled == bytes.size()) bytes.resize(std::max<std::size_t>(bytes.size() * 2, 4096));
    const std::size_t n = reader.read(bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  bytes.resize(filled);
  return bytes;
}
