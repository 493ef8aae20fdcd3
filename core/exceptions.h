#pragma once
// Errors that the platform layer raises. A command does not catch them: the command
// stops at the failing step and the application's default error report shows Message.

#include <QString>
#include <exception>

class Exception : public std::exception {
 public:
  explicit Exception(QString message);
  const QString &Message() const { return message_; }
  const char *what() const noexcept override { return utf8_.constData(); }

 private:
  QString message_;
  QByteArray utf8_;
};

// A file that cannot be opened for reading.
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

// A file that cannot be created for writing.
class EFCreateError : public Exception {
 public:
  using Exception::Exception;
};

// Reading stopped short.
class EReadError : public Exception {
 public:
  using Exception::Exception;
};

// Writing stopped short.
class EWriteError : public Exception {
 public:
  using Exception::Exception;
};

// A text larger than a pane can hold.
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};

// The file a document is read from was cut or rewritten by another program after it was
// opened, so that the document's bytes can no longer be read from it.
class EFileChanged : public Exception {
 public:
  using Exception::Exception;
};
