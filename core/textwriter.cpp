#include "core/textwriter.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "core/exceptions.h"
#include "core/filesource.h"
#include "core/parallel.h"
#include "core/textfile.h"

namespace {

// Written at a time, so that a save can tell how far it has got.
constexpr std::size_t kPiece = std::size_t(4) << 20;
// Symbolic links followed before a name counts as a loop, as the system counts them.
constexpr int kMaxLinks = 40;

std::atomic<int> textFlushFailure{0};
std::atomic<int> folderFlushFailure{0};
std::atomic<int> restoreFailure{0};

// An old text that could not be put back behind a stopped save: the file the save was given,
// the copy that still holds the old text (empty when none could be kept), and why. Plain
// bytes, as it is made on a thread behind and read on the window's.
struct FailedRestore {
  std::string file;
  std::string copy;
  int error = 0;
};
std::mutex failedRestoresMutex;
std::vector<FailedRestore> failedRestores;

// The stamp of each file this program last wrote, by device and inode: one entry a file, as
// a save forgets the file its target was before.
std::mutex writtenMutex;
std::map<std::pair<dev_t, ino_t>, FileStamp> writtenFiles;

void rememberWritten(const struct stat *before, const FileStamp &stamp) {
  const std::lock_guard lock(writtenMutex);
  if (before) writtenFiles.erase({before->st_dev, before->st_ino});
  writtenFiles[{stamp.device, stamp.inode}] = stamp;
}

std::mutex pointHookMutex;
std::shared_ptr<const std::function<void(SavePoint, WorkControl *)>> pointHook;

void reach(SavePoint point, WorkControl *control) {
  std::shared_ptr<const std::function<void(SavePoint, WorkControl *)>> hook;
  {
    const std::lock_guard lock(pointHookMutex);
    hook = pointHook;
  }
  if (hook) (*hook)(point, control);
}

// Who hears how far a save has got, and may stop it: the caller's observer and control.
struct Listeners {
  SaveObserver *observer = nullptr;
  WorkControl *control = nullptr;

  void stage(SaveStage stage) const {
    if (observer) observer->stageBegins(stage);
    reach(stage == SaveStage::Backup  ? SavePoint::Backup
          : stage == SaveStage::Write ? SavePoint::Write
                                      : SavePoint::Commit,
          control);
  }
  // bytes more of the stage's text are written.
  void written(SaveStage stage, std::size_t bytes) const {
    advance(control, std::int64_t(bytes));
    reach(stage == SaveStage::Backup ? SavePoint::BackupPiece : SavePoint::WritePiece, control);
  }
};

// A step of a save failed: the system's error number, or 0 when it gave none. Should the
// old text then fail to go back as well, restore tells the user so and where it is kept.
struct SaveFailure {
  int error;
  QString restore = {};
};

[[noreturn]] void fail(int error) { throw SaveFailure{error}; }

// The folder's flush failed once the new file had replaced the old one, written as stamp.
struct FolderFlushFailure {
  int error;
  FileStamp stamp;
};

QString createErrorMessage(const QString &path, int error) {
  return QStringLiteral("Cannot create file \"%1\". %2")
      .arg(fileErrorPath(path), QString::fromLocal8Bit(std::strerror(error)));
}

QString reasonOf(int error) {
  return error == 0 ? QStringLiteral("Stream write error") : QString::fromLocal8Bit(std::strerror(error));
}

// The old text of the file at path could not be put back (for error); copy, when not
// empty, is the file that holds it.
QString restoreErrorMessage(const QString &path, int error, const QString &copy) {
  QString message = QStringLiteral("Cannot restore file \"%1\". %2").arg(fileErrorPath(path), reasonOf(error));
  if (!copy.isEmpty()) message += QStringLiteral(". Its old text is kept in \"%1\"").arg(fileErrorPath(copy));
  return message;
}

[[noreturn]] void throwSaveError(const QString &path, const SaveFailure &failure) {
  QString message = failure.error == 0 ? QStringLiteral("Stream write error") : createErrorMessage(path, failure.error);
  if (!failure.restore.isEmpty()) message += QStringLiteral(". ") + failure.restore;
  if (failure.error == 0) throw EWriteError(message);
  throw EFCreateError(message);
}

[[noreturn]] void throwNotRegular(const QString &path) {
  throw EFCreateError(QStringLiteral("Cannot create file \"%1\". Not a regular file").arg(fileErrorPath(path)));
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Where a save writes: the file itself, past every symbolic link.
struct Target {
  QByteArray folder;  // its folder
  QByteArray name;    // its name in that folder
  bool exists = false;
  struct stat st {};

  QByteArray path() const { return folder + '/' + name; }
};

Target resolve(const QString &path) {
  QByteArray name = QFile::encodeName(path);
  for (int links = 0;; ++links) {
    const qsizetype slash = name.lastIndexOf('/');
    Target target;
    target.folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : name.left(slash);
    target.name = name.mid(slash + 1);
    if (::lstat(name.constData(), &target.st) != 0) {
      if (errno != ENOENT) fail(errno);
      // A new file; a name that ends in a slash names a folder.
      if (target.name.isEmpty()) fail(EISDIR);
      return target;
    }
    if (!S_ISLNK(target.st.st_mode)) {
      if (S_ISDIR(target.st.st_mode)) fail(EISDIR);
      target.exists = true;
      return target;
    }
    if (links == kMaxLinks) fail(ELOOP);
    char link[PATH_MAX];
    const ssize_t n = ::readlink(name.constData(), link, sizeof link);
    if (n < 0) fail(errno);
    if (n == ssize_t(sizeof link)) fail(ENAMETOOLONG);
    const QByteArray next(link, n);
    name = next.startsWith('/') ? next : target.folder + '/' + next;
  }
}

FileStamp stampOf(const struct stat &st) {
  FileStamp stamp;
  stamp.error = 0;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  return stamp;
}

FileStamp stampOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  return stampOf(st);
}

// Copies size bytes from the start of one file over the start of another, in pieces, each
// told to listeners (when given), which may stop the copy between them.
void copyStart(int from, int to, off_t size, const Listeners *listeners = nullptr) {
  off_t in = 0, out = 0;
  bool kernelCopies = true;
  std::string buffer;
  while (in < size) {
    if (listeners && in > 0) checkpoint(listeners->control);
    const std::size_t want = std::size_t(std::min<off_t>(size - in, off_t(kPiece)));
    if (kernelCopies) {
      const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n > 0) {
        if (listeners) listeners->written(SaveStage::Backup, std::size_t(n));
        continue;
      }
      if (n == 0) fail(0);
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) fail(errno);
      kernelCopies = false;
    }
    buffer.resize(want);
    const ssize_t got = ::pread(from, buffer.data(), want, in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(errno);
    if (got == 0) fail(0);
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::pwrite(to, buffer.data() + done, std::size_t(got - done), out);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      if (n == 0) fail(0);
      done += n;
      out += n;
    }
    in += got;
    if (listeners) listeners->written(SaveStage::Backup, std::size_t(got));
  }
}

// Flushes a file's data to the disk, or fails with injected when that is set. A file
// system that cannot flush (EINVAL) is taken as it is.
void flush(int fd, int injected = 0) {
  if (injected != 0) fail(injected);
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) return;
    fail(errno);
  }
}

// What cancelled saves leave to finish behind them, so that the cancel need not wait: a
// flush, which the system cannot interrupt, of a file nobody will see, and the old text put
// back in place. Each runs on a thread of its own; the threads are joined once they have
// ended, and all of them when the program ends.
class WorkBehind {
 public:
  ~WorkBehind() {
    std::vector<Task> tasks;
    {
      const std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (Task &task : tasks) task.thread.join();
  }

  // Runs work behind; restoring says that it writes a target, which whoever reads or writes
  // files waits for (settle).
  void start(bool restoring, std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    reapLocked();
    auto ended = std::make_shared<bool>(false);
    tasks_.push_back(Task{std::thread(), ended});
    restoring_ += restoring ? 1 : 0;
    try {
      tasks_.back().thread = std::thread([this, restoring, ended, work = std::move(work)] {
        parallel::workBehindTheWindow();
        work();
        const std::lock_guard lock(mutex_);
        *ended = true;
        restoring_ -= restoring ? 1 : 0;
        changed_.notify_all();
      });
    } catch (...) {
      tasks_.pop_back();
      restoring_ -= restoring ? 1 : 0;
      throw;
    }
  }

  // Waits until no target is being restored (with everything, until nothing at all runs
  // behind); a stop asked for meanwhile throws WorkCancelled.
  void settle(const WorkControl *control, bool everything = false) {
    std::unique_lock lock(mutex_);
    const auto busy = [&] {
      return restoring_ > 0 ||
             (everything && std::any_of(tasks_.begin(), tasks_.end(), [](const Task &task) { return !*task.ended; }));
    };
    while (busy()) {
      if (control && control->stopRequested()) throw WorkCancelled();
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    reapLocked();
  }

  // Joins the threads whose work has ended.
  void reap() {
    const std::lock_guard lock(mutex_);
    reapLocked();
  }

  // Waits until the shared state says done, listening for a stop meanwhile.
  template <typename Done>
  void await(const WorkControl *control, Done &&done) {
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (control && control->stopRequested()) throw WorkCancelled();
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  std::mutex &mutex() { return mutex_; }
  // True while a target is being restored.
  bool restoring() {
    const std::lock_guard lock(mutex_);
    return restoring_ > 0;
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> ended;  // read and written under mutex_
  };
  // Under mutex_: a thread whose work has ended is past its last use of the lock but for
  // releasing it, so the join is at once.
  void reapLocked() {
    std::erase_if(tasks_, [](Task &task) {
      if (!*task.ended) return false;
      task.thread.join();
      return true;
    });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Task> tasks_;
  int restoring_ = 0;
};

WorkBehind &behind() {
  static WorkBehind instance;
  return instance;
}

// Flushes fd as flush does. With a control the flush runs on a thread of its own, on a
// descriptor of its own, while this one listens: a stop asked for meanwhile throws
// WorkCancelled at once and leaves the flush to end behind, on a file whose name (if any)
// the caller takes away as it unwinds.
void flushListening(int fd, WorkControl *control, int injected = 0) {
  if (injected != 0) fail(injected);
  if (!control) {
    reach(SavePoint::Flush, nullptr);
    return flush(fd);
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) fail(errno);
  struct Outcome {
    bool ended = false;
    std::optional<SaveFailure> failure;
  };
  auto outcome = std::make_shared<Outcome>();
  WorkBehind &work = behind();
  try {
    work.start(false, [own, outcome, control, &work] {
      std::optional<SaveFailure> failure;
      reach(SavePoint::Flush, control);
      try {
        flush(own);
      } catch (const SaveFailure &f) {
        failure = f;
      }
      ::close(own);
      const std::lock_guard lock(work.mutex());
      outcome->failure = failure;
      outcome->ended = true;
    });
  } catch (const std::system_error &) {
    // No thread to be had: the flush here, unheard.
    ::close(own);
    return flush(fd);
  }
  work.await(control, [&] { return outcome->ended; });
  work.reap();
  if (outcome->failure) throw *outcome->failure;
}

QByteArray randomSuffix() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  QByteArray suffix(6, '0');
  for (char &c : suffix) c = letters[random() % (sizeof letters - 1)];
  return suffix;
}

// The start of the name of a file of our own beside the target: the target's name and mark,
// or, where that would make too long a name, the program's.
QByteArray ownPrefix(const QByteArray &name, char mark) {
  constexpr qsizetype kNameMax = 255, kSuffix = 6;
  return name.size() + 1 + kSuffix <= kNameMax ? name + mark : QByteArray("kvarnel") + mark;
}

// Gives the unnamed file fd a name of the form prefix + six letters in folder, once it is
// complete. Returns the name.
QByteArray nameUnnamed(int folder, int fd, const QByteArray &prefix) {
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    QByteArray name = prefix + randomSuffix();
    if (::linkat(AT_FDCWD, self.constData(), folder, name.constData(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno == EEXIST) continue;
    // Without /proc only a privileged process may name a file by its descriptor.
    if (errno == ENOENT && ::linkat(fd, "", folder, name.constData(), AT_EMPTY_PATH) == 0) return name;
    fail(errno);
  }
  fail(EEXIST);
}

// A file of our own that a save writes: unnamed until given a name, or named from the start
// where the file system cannot make unnamed files. Removed when dropped while it has a name.
struct OwnFile {
  Descriptor fd;
  int folder = -1;
  QByteArray name;  // empty while unnamed

  OwnFile() = default;
  OwnFile(OwnFile &&) = default;
  OwnFile &operator=(OwnFile &&) = default;
  ~OwnFile() { remove(); }
  void remove() {
    if (!name.isEmpty()) ::unlinkat(folder, name.constData(), 0);
    name.clear();
  }
};

bool unnamedFilesRefused(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Makes a file in folder to be written, unnamed where possible, else named prefix + six
// letters. Returns the error number instead when none can be made.
int makeOwnFile(int folder, const QByteArray &prefix, mode_t mode, OwnFile &file) {
  file.folder = folder;
  file.fd = Descriptor(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (file.fd) return 0;
  if (!unnamedFilesRefused(errno)) return errno;
  for (int attempt = 0; attempt < 100; ++attempt) {
    QByteArray name = prefix + randomSuffix();
    file.fd = Descriptor(::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.fd) {
      file.name = name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// The names of the extended attributes of a file (by name) or, with fd >= 0, of fd.
bool attributeNames(const char *path, int fd, std::vector<std::string> &names) {
  std::string list;
  for (;;) {
    const ssize_t size = fd >= 0 ? ::flistxattr(fd, nullptr, 0) : ::listxattr(path, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // no attributes at all here
    list.resize(std::size_t(size));
    const ssize_t got =
        fd >= 0 ? ::flistxattr(fd, list.data(), list.size()) : ::listxattr(path, list.data(), list.size());
    if (got >= 0) {
      list.resize(std::size_t(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = list.find('\0', start);
    names.push_back(list.substr(start, end - start));
    start = end == std::string::npos ? list.size() : end + 1;
  }
  return true;
}

// A security label is the system's to set on a new file; the others are the file's own.
bool isSecurityLabel(const std::string &name) { return name.rfind("security.", 0) == 0; }

// Gives the new file fd the extended attributes of the file at path, ACLs among them, and
// takes away any it has of its own (an ACL inherited from the folder).
bool copyAttributes(const char *path, int fd) {
  std::vector<std::string> names, own;
  if (!attributeNames(path, -1, names) || !attributeNames(nullptr, fd, own)) return false;
  for (const std::string &name : names) {
    std::string value;
    for (;;) {
      const ssize_t size = ::getxattr(path, name.c_str(), nullptr, 0);
      if (size < 0) return false;
      value.resize(std::size_t(size));
      const ssize_t got = ::getxattr(path, name.c_str(), value.data(), value.size());
      if (got >= 0) {
        value.resize(std::size_t(got));
        break;
      }
      if (errno != ERANGE) return false;
    }
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 && !isSecurityLabel(name)) return false;
  }
  for (const std::string &name : own) {
    if (std::find(names.begin(), names.end(), name) != names.end() || isSecurityLabel(name)) continue;
    if (::fremovexattr(fd, name.c_str()) != 0) return false;
  }
  return true;
}

// Gives the new file fd everything of the target but its text: owner, group, extended
// attributes and the whole mode. False when any of them cannot be kept.
bool keepAttributes(const Target &target, int fd) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != target.st.st_uid || now.st_gid != target.st.st_gid) &&
      ::fchown(fd, target.st.st_uid, target.st.st_gid) != 0)
    return false;
  if (!copyAttributes(target.path().constData(), fd)) return false;
  // The mode last: a change of owner takes the set-user and set-group bits away. A set-group
  // bit that the system does not let this user set is dropped silently, so look again.
  if (::fchmod(fd, target.st.st_mode & 07777) != 0 || ::fstat(fd, &now) != 0) return false;
  return now.st_uid == target.st.st_uid && now.st_gid == target.st.st_gid &&
         (now.st_mode & 07777) == (target.st.st_mode & 07777);
}

// Writes the iovecs [v, v + count) whole (v is used up on the way).
void writevAll(int fd, iovec *v, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, v, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n == 0) fail(0);
    std::size_t done = std::size_t(n);
    for (; count > 0 && done >= v->iov_len; ++v, --count) done -= v->iov_len;
    if (count > 0) {
      v->iov_base = static_cast<char *>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
}

// The text written ahead of the disk that a save lets the system hold: past it, each write
// waits for what lies that far behind it to be on the disk.
constexpr off_t kWrittenAhead = off_t(16) << 20;

// Has the system begin to write [at, at + n) of fd to the disk now, and waits until what lies
// kWrittenAhead before it is there, then lets the page cache forget that: so the disk writes
// while the text is still being written, rather than from when the system has gathered much
// of it (which it then holds in memory for the flush to wait on), and the save holds no more
// than kWrittenAhead of the file in memory. A file system that cannot do so is left to its flush; the system's
// report of a failed write is the save's, as the flush would have given it.
void startWriteBack(int fd, off_t at, off_t n) {
  const auto failUnlessUnsupported = [] {
    if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE && errno != EOPNOTSUPP) fail(errno);
  };
  if (::sync_file_range(fd, at, n, SYNC_FILE_RANGE_WRITE) != 0) return failUnlessUnsupported();
  // What was written as far behind this as this is long.
  const off_t from = std::max<off_t>(0, at - kWrittenAhead), to = std::max<off_t>(0, at + n - kWrittenAhead);
  if (to <= from) return;
  if (::sync_file_range(fd, from, to - from,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    return failUnlessUnsupported();
  // What is on the disk leaves the page cache: a large save would otherwise push everything
  // else the system keeps there out of memory, the program's own code among it, which the
  // window's thread would then wait to read back from a disk busy with the save; and each
  // write would wait for memory to be found for it.
  (void)::posix_fadvise(fd, from, to - from, POSIX_FADV_DONTNEED);
}

// Writes the text's pieces one after another, at most kPiece bytes at a time (the short
// pieces of a batch gathered into one write), and stops between those where the control
// asks to. touched is how far the file may have been written over: it grows before each
// write.
void writePieces(int fd, const TextPieces &text, const Listeners &listeners, off_t &touched) {
  bool first = true;
  std::vector<iovec> group;
  std::size_t grouped = 0;
  const auto writeGroup = [&] {
    if (group.empty()) return;
    if (!first) checkpoint(listeners.control);
    first = false;
    const off_t at = touched;
    touched += off_t(grouped);
    writevAll(fd, group.data(), int(group.size()));
    startWriteBack(fd, at, off_t(grouped));
    listeners.written(SaveStage::Write, grouped);
    group.clear();
    grouped = 0;
  };
  text.walk([&](const std::vector<std::string_view> &pieces) {
    for (std::string_view bytes : pieces) {
      while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kPiece - grouped);
        group.push_back({const_cast<char *>(bytes.data()), n});
        grouped += n;
        bytes.remove_prefix(n);
        if (grouped == kPiece || group.size() == std::size_t(IOV_MAX)) writeGroup();
      }
    }
    // The batch is valid only until this returns.
    writeGroup();
  });
}

// Flushes the folder, so that a rename or removal in it lasts through a power loss.
void flushFolder(const Target &target) {
  if (const int error = folderFlushFailure.load()) fail(error);
  const Descriptor folder(::open(target.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder this user may not read cannot be opened to be flushed.
  if (!folder) return;
  while (::fsync(folder.get()) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) return;
    fail(errno);
  }
}

// The copy of the old text that the in-place path makes before it writes.
OwnFile backUp(const Target &target, int folder, int file, const Listeners &listeners) {
  const QByteArray prefix = ownPrefix(target.name, '~');
  OwnFile copy;
  bool beside = true;
  int error = makeOwnFile(folder, prefix, 0600, copy);
  if (error == EACCES || error == EPERM || error == EROFS) {
    // No file can be made beside it: an unnamed one in the temporary folder, which undoes a
    // failed write but is gone when the save is killed.
    beside = false;
    const Descriptor temporary(
        ::open(QFile::encodeName(QDir::tempPath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!temporary) fail(error);
    error = makeOwnFile(temporary.get(), "kvarnel-backup-", 0600, copy);
    if (error == 0 && !copy.name.isEmpty()) copy.remove();  // named: unnamed from now on
    copy.folder = -1;
  }
  if (error != 0) fail(error);
  copyStart(file, copy.fd.get(), target.st.st_size, &listeners);
  flushListening(copy.fd.get(), listeners.control);
  if (beside && copy.name.isEmpty()) copy.name = nameUnnamed(folder, copy.fd.get(), prefix);
  return copy;
}

// Puts the old text back from the copy of it over the first touched bytes of the file (all
// of them once the file may have been cut), its size and its time as they were. Returns
// the failure, if any.
std::optional<SaveFailure> undoFromCopy(int copy, int file, const struct stat &st, off_t touched) {
  try {
    if (const int injected = restoreFailure.load()) fail(injected);
    copyStart(copy, file, std::min(touched, st.st_size));
    if (::ftruncate(file, st.st_size) != 0) fail(errno);
    // Its time back too, where this user may set it, so that the file is as it was.
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(file, times);
    flush(file);
  } catch (const SaveFailure &failure) {
    return failure;
  }
  return std::nullopt;
}

// Keeps the copy of an old text that could not be put back where the user can find it: a
// copy beside the file keeps its name, an unnamed one in the temporary folder is given one
// there. Returns its path, or nothing when it cannot be kept.
std::string keepCopy(OwnFile &copy, const std::string &besideFolder) {
  if (!copy.name.isEmpty()) {
    std::string kept = besideFolder + '/' + copy.name.toStdString();
    copy.name.clear();
    return kept;
  }
  const QByteArray temporary = QFile::encodeName(QDir::tempPath());
  const Descriptor folder(::open(temporary.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {};
  try {
    return temporary.toStdString() + '/' + nameUnnamed(folder.get(), copy.fd.get(), "kvarnel-backup-").toStdString();
  } catch (const SaveFailure &) {
    return {};
  }
}

// A file whose old text could not go back is as this program left it: the next save need
// not ask whether another program has changed it.
void rememberLeft(int file, const struct stat &before) {
  struct stat now {};
  if (::fstat(file, &now) == 0) rememberWritten(&before, stampOf(now));
}

// The old text of file (as before it was written over) could not go back from copy, for
// error: the copy is kept (keepCopy) and the failure noted for takeRestoreFailures, under
// shownName, the name the save was given.
void noteFailedRestore(OwnFile &copy, int file, const struct stat &before, const std::string &shownName,
                       const std::string &besideFolder, int error) {
  try {
    rememberLeft(file, before);
    FailedRestore failed{shownName, keepCopy(copy, besideFolder), error};
    const std::lock_guard lock(failedRestoresMutex);
    failedRestores.push_back(std::move(failed));
  } catch (...) {
    copy.name.clear();  // no memory left to tell of it: the copy stays all the same
  }
}

// Puts the old text back from copy into file (as undoFromCopy) behind a cancelled save, on
// descriptors of its own; should that fail, the copy is kept (keepCopy) and the failure noted
// for takeRestoreFailures, under file, the name the save was given. Where no thread or
// descriptor is to be had, here and now.
void restoreBehind(OwnFile &&copy, int file, int folder, const struct stat &st, off_t touched, std::string shownName,
                   std::string besideFolder) {
  Descriptor ownFile(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  Descriptor ownFolder(copy.folder >= 0 ? ::fcntl(folder, F_DUPFD_CLOEXEC, 0) : -1);
  const auto restore = [shownName = std::move(shownName), besideFolder = std::move(besideFolder)](
                           OwnFile &copy, int file, const struct stat &st, off_t touched) {
    reach(SavePoint::Restore, nullptr);
    std::optional<SaveFailure> failure;
    try {
      failure = undoFromCopy(copy.fd.get(), file, st, touched);
    } catch (...) {
      failure = SaveFailure{ENOMEM};  // out of memory for the buffer of the copy
    }
    if (failure) noteFailedRestore(copy, file, st, shownName, besideFolder, failure->error);
    copy.remove();
  };
  if (ownFile && (copy.folder < 0 || ownFolder)) {
    if (copy.folder >= 0) copy.folder = ownFolder.get();
    auto task = std::make_shared<std::tuple<OwnFile, Descriptor, Descriptor>>(std::move(copy), std::move(ownFile),
                                                                              std::move(ownFolder));
    try {
      behind().start(true, [task, st, touched, restore] {
        auto &[copy, file, folder] = *task;
        restore(copy, file.get(), st, touched);
      });
      return;
    } catch (const std::system_error &) {
      copy = std::move(std::get<0>(*task));
      copy.folder = folder;
    }
  }
  restore(copy, file, st, touched);
}

FileStamp writeInPlace(const QString &path, const Target &target, int folder, const TextPieces &pieces,
                       const Listeners &listeners) {
  const Descriptor file(::openat(folder, target.name.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) fail(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) fail(EINVAL);
  Target now = target;
  now.st = st;
  addTotal(listeners.control, std::int64_t(st.st_size));

  listeners.stage(SaveStage::Backup);
  checkpoint(listeners.control);
  OwnFile copy = backUp(now, folder, file.get(), listeners);
  // A document kept on disk that reads this file, the text being saved perhaps, reads the
  // copy while the file is written over.
  FileSource::readersOfFileMoveTo(file.get(), copy.fd.get());

  listeners.stage(SaveStage::Write);
  checkpoint(listeners.control);
  // How far the file may have been written over so far.
  off_t touched = 0;
  try {
    if (::lseek(file.get(), 0, SEEK_SET) != 0) fail(errno);
    writePieces(file.get(), pieces, listeners, touched);
    touched = std::max(touched, st.st_size);
    if (::ftruncate(file.get(), off_t(pieces.size)) != 0) fail(errno);
    flushListening(file.get(), listeners.control, textFlushFailure.load());
    checkpoint(listeners.control);
    listeners.stage(SaveStage::Commit);
    checkpoint(listeners.control);
  } catch (SaveFailure &failure) {
    // A copy that could not be written back stays, holding the old text, and the error says
    // where it is.
    if (const std::optional<SaveFailure> undone = undoFromCopy(copy.fd.get(), file.get(), st, touched)) {
      rememberLeft(file.get(), st);
      failure.restore = restoreErrorMessage(
          path, undone->error,
          QFile::decodeName(QByteArray::fromStdString(keepCopy(copy, target.folder.toStdString()))));
    }
    throw;
  } catch (const WorkCancelled &) {
    // Stopped: the old text goes back behind the cancel, which need not wait for it (the
    // next save and every open wait instead).
    restoreBehind(std::move(copy), file.get(), folder, st, touched, QFile::encodeName(path).toStdString(),
                  target.folder.toStdString());
    throw;
  } catch (...) {
    // The text could not be had (its file changed under it, memory ran out): the old text
    // goes back as after a failed write.
    // What could not go back stays in the copy, kept as after a failed write, and is told
    // apart from the error (takeRestoreFailures).
    if (const std::optional<SaveFailure> undone = undoFromCopy(copy.fd.get(), file.get(), st, touched))
      noteFailedRestore(copy, file.get(), st, QFile::encodeName(path).toStdString(), target.folder.toStdString(),
                        undone->error);
    throw;
  }

  const FileStamp stamp = stampOf(file.get());
  copy.remove();
  try {
    flushFolder(target);
  } catch (const SaveFailure &) {
    // The text is on the disk; only the copy's removal might not last.
  }
  return stamp;
}

FileStamp writeAtomically(const Target &target, int folder, const TextPieces &pieces, const Listeners &listeners,
                          bool &inPlace) {
  const QByteArray prefix = ownPrefix(target.name, '.');
  OwnFile file;
  const int error = makeOwnFile(folder, prefix, target.exists ? 0600 : 0666, file);
  if (error != 0) {
    // A writable file in a folder that may not be written into.
    if (target.exists && (error == EACCES || error == EPERM)) return inPlace = true, FileStamp{};
    fail(error);
  }
  if (target.exists && !keepAttributes(target, file.fd.get())) return inPlace = true, FileStamp{};

  listeners.stage(SaveStage::Write);
  checkpoint(listeners.control);
  off_t touched = 0;
  writePieces(file.fd.get(), pieces, listeners, touched);
  flushListening(file.fd.get(), listeners.control, textFlushFailure.load());
  checkpoint(listeners.control);

  listeners.stage(SaveStage::Commit);
  const FileStamp stamp = stampOf(file.fd.get());
  if (file.name.isEmpty()) file.name = nameUnnamed(folder, file.fd.get(), prefix);
  checkpoint(listeners.control);
  if (::renameat(folder, file.name.constData(), folder, target.name.constData()) != 0) {
    // A sticky folder keeps other users' files from being replaced, and an append-only
    // file cannot be: in place, where the text is written once more.
    if (errno == EPERM && target.exists) {
      addTotal(listeners.control, pieces.size);
      return inPlace = true, FileStamp{};
    }
    fail(errno);
  }
  file.name.clear();
  try {
    flushFolder(target);
  } catch (const SaveFailure &failure) {
    throw FolderFlushFailure{failure.error, stamp};
  }
  return stamp;
}

}  // namespace

bool operator==(const FileStamp &a, const FileStamp &b) {
  if (a.error != b.error) return false;
  return a.error != 0 || (a.device == b.device && a.inode == b.inode && a.size == b.size &&
                          a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec);
}

FileStamp fileStampOf(const QString &path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    FileStamp missing;
    missing.error = errno;
    return missing;
  }
  return stampOf(st);
}

void setFlushFailureForTesting(FlushPoint point, int error) {
  (point == FlushPoint::Text ? textFlushFailure : folderFlushFailure) = error;
}

void setSavePointHookForTesting(std::function<void(SavePoint point, WorkControl *control)> hook) {
  const std::lock_guard lock(pointHookMutex);
  pointHook = hook ? std::make_shared<const std::function<void(SavePoint, WorkControl *)>>(std::move(hook)) : nullptr;
}

FileStamp writeTextFile(const QString &path, std::string_view bytes, SaveObserver *observer, WorkControl *control) {
  return writeTextFile(path, std::vector<std::string_view>{bytes}, observer, control);
}

FileStamp writeTextFile(const QString &path, const std::vector<std::string_view> &pieces, SaveObserver *observer,
                        WorkControl *control) {
  std::int64_t size = 0;
  for (const std::string_view piece : pieces) size += std::int64_t(piece.size());
  return writeTextFile(path, TextPieces{size, [&pieces](const auto &visit) { visit(pieces); }}, observer, control);
}

FileStamp writeTextFile(const QString &path, const TextPieces &pieces, SaveObserver *observer, WorkControl *control) {
  const Listeners listeners{observer, control};
  addTotal(control, pieces.size);
  reach(SavePoint::Begin, control);
  checkpoint(control);
  // A file that a cancelled save is still putting back is written once it is back.
  behind().settle(control);
  try {
    const Target target = resolve(path);
    if (target.exists) {
      if (!S_ISREG(target.st.st_mode)) throwNotRegular(path);
      if (::faccessat(AT_FDCWD, target.path().constData(), W_OK, AT_EACCESS) != 0) fail(errno);
    }
    const Descriptor folder(::open(target.folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) fail(errno);
    bool inPlace = target.exists && target.st.st_nlink > 1;
    const struct stat *before = target.exists ? &target.st : nullptr;
    try {
      FileStamp stamp;
      if (!inPlace) stamp = writeAtomically(target, folder.get(), pieces, listeners, inPlace);
      if (inPlace) stamp = writeInPlace(path, target, folder.get(), pieces, listeners);
      rememberWritten(before, stamp);
      return stamp;
    } catch (const FolderFlushFailure &failure) {
      // The new text is in place all the same.
      rememberWritten(before, failure.stamp);
      throw;
    }
  } catch (const SaveFailure &failure) {
    throwSaveError(path, failure);
  } catch (const FolderFlushFailure &failure) {
    throw EFolderFlushError(createErrorMessage(path, failure.error), failure.stamp);
  }
}

void waitForSavesBehind(const WorkControl *control, bool everything) { behind().settle(control, everything); }

std::vector<QString> takeRestoreFailures() {
  std::vector<FailedRestore> failed;
  {
    const std::lock_guard lock(failedRestoresMutex);
    failed.swap(failedRestores);
  }
  std::vector<QString> messages;
  messages.reserve(failed.size());
  for (const FailedRestore &f : failed)
    messages.push_back(restoreErrorMessage(QFile::decodeName(QByteArray::fromStdString(f.file)), f.error,
                                           QFile::decodeName(QByteArray::fromStdString(f.copy))));
  return messages;
}

bool restoresBehindPending() {
  // A restore notes its failure before it counts as ended.
  if (behind().restoring()) return true;
  const std::lock_guard lock(failedRestoresMutex);
  return !failedRestores.empty();
}

void setRestoreFailureForTesting(int error) { restoreFailure = error; }

bool writtenByThisProgram(const FileStamp &stamp) {
  if (stamp.error != 0) return false;
  const std::lock_guard lock(writtenMutex);
  const auto it = writtenFiles.find({stamp.device, stamp.inode});
  return it != writtenFiles.end() && it->second == stamp;
}

TextPieces readAhead(std::int64_t size, std::size_t count, std::function<TextWindow(std::size_t k)> fetch,
                     std::size_t ahead, std::size_t threads) {
  auto take = std::make_shared<const std::function<TextWindow(std::size_t)>>(std::move(fetch));
  threads = std::max<std::size_t>(threads, 1);
  return TextPieces{size, [take, count, ahead, threads](const auto &visit) {
                      const auto &fetch = *take;
                      // Between the threads that take the windows and the write, which lets each go once
                      // written.
                      struct Line {
                        std::mutex mutex;
                        std::condition_variable changed;
                        std::map<std::size_t, TextWindow> ready;
                        std::size_t next = 0;   // the next window to be taken
                        std::size_t letGo = 0;  // windows written and let go of
                        // The first window whose taking failed, and what it raised.
                        std::size_t failedAt = std::numeric_limits<std::size_t>::max();
                        std::exception_ptr error;
                        bool stop = false;
                      } line;
                      const auto takeAll = [&] {
                        parallel::workBehindTheWindow();
                        for (;;) {
                          std::size_t k = 0;
                          {
                            std::unique_lock lock(line.mutex);
                            line.changed.wait(
                                lock, [&] { return line.stop || line.error || line.next - line.letGo <= ahead; });
                            if (line.stop || line.error || line.next >= count) return;
                            k = line.next++;
                          }
                          try {
                            TextWindow window = fetch(k);
                            const std::lock_guard lock(line.mutex);
                            line.ready.emplace(k, std::move(window));
                          } catch (...) {
                            const std::lock_guard lock(line.mutex);
                            if (k < line.failedAt) {
                              line.failedAt = k;
                              line.error = std::current_exception();
                            }
                          }
                          line.changed.notify_all();
                        }
                      };
                      std::vector<std::thread> takers;
                      // However the write ends, the threads take no more and are joined.
                      struct Join {
                        Line &line;
                        std::vector<std::thread> &takers;
                        ~Join() {
                          {
                            const std::lock_guard lock(line.mutex);
                            line.stop = true;
                          }
                          line.changed.notify_all();
                          for (std::thread &taker : takers) taker.join();
                        }
                      } join{line, takers};
                      try {
                        for (std::size_t t = 0; t < std::min(threads, count); ++t) takers.emplace_back(takeAll);
                      } catch (const std::system_error &) {
                        if (takers.empty()) {
                          for (std::size_t k = 0; k < count; ++k) visit(fetch(k).pieces);
                          return;
                        }
                      }
                      for (std::size_t k = 0; k < count; ++k) {
                        TextWindow window;
                        {
                          std::unique_lock lock(line.mutex);
                          line.changed.wait(lock, [&] { return line.ready.count(k) != 0 || line.failedAt <= k; });
                          const auto it = line.ready.find(k);
                          if (it == line.ready.end()) std::rethrow_exception(line.error);
                          window = std::move(it->second);
                          line.ready.erase(it);
                        }
                        visit(window.pieces);
                        window = TextWindow();
                        {
                          const std::lock_guard lock(line.mutex);
                          ++line.letGo;
                        }
                        line.changed.notify_all();
                      }
                    }};
}
