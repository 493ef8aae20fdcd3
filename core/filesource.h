#pragma once
// A document's bytes read from its file as they are needed, never copied whole into memory:
// the source of a document larger than memory. The file is cut into pages (64 KiB of the
// file each); a scan on every core maps each page's place in the text as shown (lone CR or
// LF shown as CR LF, a CR at a page's end and an LF at the next page's start one pair), its
// line breaks and its UTF-8 facts, so that the first screen can be shown as soon as the
// first pages are scanned and the rest is mapped later. Reads give the bytes as shown,
// from the file through a bounded cache of pages.
//
// The file may change under us. Bytes appended after the open are never read: the document
// is the file as it was at open. A truncation or a rewrite (the size smaller, the same size
// with a new modification time, a short read, a page whose bytes are not those scanned) is
// raised as EFileChanged before a read returns anything, and from then on by every read: no
// read ever gives bytes that are not the file's as it was scanned.

#include <sys/types.h>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/codec.h"
#include "core/textoriginal.h"
#include "core/workcontrol.h"

// One page of the file, as the scan found it.
struct FilePage {
  std::int64_t fileOffset;    // where the page starts in the file
  std::uint32_t length;       // its bytes in the file
  std::int64_t shownOffset;   // where it starts in the text as shown
  std::uint32_t shownLength;  // its bytes as shown (each lone CR or LF as CR LF)
  std::int64_t breaksBefore;  // the line breaks of the pages before it
  std::uint32_t breaks;       // its own line breaks (a CR LF cut by the seam before it is the page's before)
  bool nonAscii;              // a byte above 127 in a UTF-8 sequence that starts in it
  bool validUtf8;             // the UTF-8 sequences that start in it are well-formed
};

class PageFingerprints;

class FileSource {
 public:
  struct Options {
    std::size_t pageSize = std::size_t(64) << 10;
    // The most bytes (as shown) that the cache of pages holds.
    std::size_t cacheBytes = std::size_t(32) << 20;
    // The file a batch of scanAll covers.
    std::int64_t batchBytes = std::int64_t(256) << 20;
    // The file a thread of a scan reads and maps at a time (whole pages, one at least).
    std::size_t chunkBytes = std::size_t(1) << 20;
    // Whether inotify tells when the file may have changed; without it every read looks at
    // the file's size and time.
    bool watchFile = true;
  };

  // Opens a regular file for reading; scans nothing yet. Raises EFOpenError, with the
  // texts TextFileReader gives, for a file that cannot be opened or is not a regular file.
  explicit FileSource(const QString &path);
  FileSource(const QString &path, Options options);
  ~FileSource();
  FileSource(const FileSource &) = delete;
  FileSource &operator=(const FileSource &) = delete;

  // The file's size at open: all of the document, whatever is appended later.
  std::int64_t fileSize() const { return fileSize_; }
  std::size_t pageCount() const { return pageCount_; }
  std::size_t pageSize() const { return pageSize_; }

  // Scans the pages after those scanned so far, at least fileBytes of the file (whole pages;
  // everything left when fileBytes is negative), in pieces at once on every core, with
  // progress and a stop through control; returns whether every page is scanned. The pages
  // are added only once all of them are scanned: a cancel (WorkCancelled) or an error leaves
  // the map as it was. Raises EFileChanged, EReadError. One scan at a time; reads may run
  // on other threads meanwhile.
  bool scanMore(std::int64_t fileBytes, WorkControl *control = nullptr);
  // The same, keeping the pages it scans in hand (their bytes as shown, made from what the
  // scan read, in one batch) until the next scan in hand or releaseHand, so that indexing
  // them right after reads nothing from the file again. The pages in hand are the cache's
  // besides its bound.
  // control is told of the bytes scanned; the total is the caller's to give.
  bool scanMoreInHand(std::int64_t fileBytes, WorkControl *control = nullptr);
  void releaseHand();
  struct Spare;
  // Memory for a batch: taken from what batches gone left (a batch's memory is tens of MiB,
  // not taken from the system and given back for each batch), given back to it when it goes.
  class Room {
   public:
    Room() = default;
    Room(std::shared_ptr<Spare> spare, std::size_t size);
    Room(Room &&) noexcept = default;
    Room &operator=(Room &&other) noexcept;
    ~Room();
    char *get() const { return bytes_.get(); }

   private:
    std::shared_ptr<Spare> spare_;
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
  };
  // The bytes as shown of the pages a scan read, in one piece of memory, with those of the
  // page before them in front (the part of a text indexed after the batch before starts in
  // it): while a batch lives, reads and views of its bytes take them from there, and the
  // next batch may be scanned meanwhile.
  struct Batch {
    std::int64_t shownFrom = 0;  // where data starts in the text as shown
    std::int64_t shownEnd = 0;   // where the pages scanned end, as shown
    bool last = false;           // whether every page has been scanned with it
    const char *data = nullptr;
    Room storage;
  };
  // Scans as scanMoreInHand does and gives the batch of what it scanned (empty, last, when
  // every page was scanned before); the scan keeps nothing in hand itself.
  std::shared_ptr<const Batch> scanBatch(std::int64_t fileBytes, WorkControl *control = nullptr);
  // Scans every page left, in batches, calling batchDone (on the scanning thread) after
  // each batch is added; a cancel drops the batch it stops and keeps those added before.
  void scanAll(WorkControl *control = nullptr, const std::function<void()> &batchDone = {});

  // What the scanned pages give. Safe from any thread while a scan runs on another.
  std::size_t scannedPages() const { return scanned_.load(std::memory_order_acquire); }
  bool complete() const { return scannedPages() == pageCount_; }
  FilePage page(std::size_t index) const;  // index < scannedPages()
  // The fingerprint of a scanned page's bytes in the file (see PageFingerprints).
  std::uint64_t pageFingerprint(std::size_t index) const { return entries_[index].fingerprint; }
  // The length of the text as shown, its line breaks and lines (the empty line after a
  // final break is no line), all of the scanned pages.
  std::int64_t shownSize() const;
  std::int64_t breakCount() const;
  std::int64_t lineCount() const;
  // The UTF-8 facts of the scanned pages, and the encoding they choose: Windows-1251 once a
  // sequence is malformed (which no later page changes), UTF-8 when a byte is above 127,
  // asciiEncoding while every byte is below 128.
  bool nonAscii() const { return nonAscii_.load(std::memory_order_acquire); }
  bool validUtf8() const { return validUtf8_.load(std::memory_order_acquire); }
  TextEncoding encoding(TextEncoding asciiEncoding) const;

  // Copies the bytes as shown from shownOffset, up to length of them and no further than
  // the scanned pages, to out; returns how many. Reads the file through the cache when the
  // pages are not in it. Raises EFileChanged, EReadError. Safe from several threads at once.
  std::size_t read(std::int64_t shownOffset, std::size_t length, char *out);
  // The bytes as shown of scanned page index, as the cache holds them (the same rules).
  std::shared_ptr<const std::string> shownPage(std::size_t index);
  // The scanned page whose shown bytes hold shownOffset (< shownSize()).
  std::size_t pageAtShown(std::int64_t shownOffset) const;

  // Whether a change of the file has been found (every read raises EFileChanged since).
  bool changed() const { return changed_.load(std::memory_order_acquire); }

  // While one lives on a thread, every source looks at its file (whether it was cut or
  // written over) at the first read of the thread inside it, and again only once
  // kLookAgainMs have passed: the reads of one paint or one key, on the window's thread,
  // look once instead of at every page they touch. Outside of one, every read looks, and
  // a page read from the file is checked against its scan in any case, so no read gives
  // bytes that are not the file's as it was scanned. They nest; an inner one looks anew.
  class LookOnce {
   public:
    LookOnce();
    ~LookOnce();
    LookOnce(const LookOnce &) = delete;
    LookOnce &operator=(const LookOnce &) = delete;

   private:
    std::uint64_t outer_;
  };
  static constexpr int kLookAgainMs = 10;
  // The clock of those looks, for tests: frozen, it stands still but for what they advance
  // it by, so that whether kLookAgainMs have passed does not hang on how long the test's
  // thread was kept from running; not frozen, it is the steady clock.
  static void freezeClockForTesting(bool frozen);
  static void advanceClockForTesting(int ms);

  // While one lives on a thread, the pages that thread reads from the file pass the cache
  // by: they are given as ever but not kept, so that a walk over the whole document (a save)
  // leaves the cache holding what the window's thread read (the lines on the screen), not
  // what the walk read last, and the window does not wait for the disk to read them again
  // while the walk keeps it busy. A page the cache holds is taken from there. They nest.
  class PassCacheBy {
   public:
    PassCacheBy();
    ~PassCacheBy();
    PassCacheBy(const PassCacheBy &) = delete;
    PassCacheBy &operator=(const PassCacheBy &) = delete;

   private:
    bool outer_;
  };

  // The memory the map of pages takes, whatever is scanned of it.
  std::size_t mapBytes() const { return entries_.capacity() * sizeof(Entry); }

  // The bytes as shown that the cache holds now, never above cacheBytes.
  std::size_t cachedBytes() const;
  std::size_t cacheBound() const { return cacheBytes_; }

  // A save is about to write over the file that file (a descriptor) reads, in place, its old
  // text copied aside byte for byte into copy: every source reading that file reads the copy
  // from now on, through a descriptor of its own, so that the document is still what it was
  // while its file is written over and after (a save gone wrong puts the old text back, one
  // that went right leaves the document to be read from the new file by whoever saved it).
  static void readersOfFileMoveTo(int file, int copy);

  // For tests of what a walk of a document holds: the bytes of every page, and of every copy
  // a FileOriginal made of bytes across a seam, alive now in this process (in the cache or
  // held by whoever reads them), and the most that were alive at once since the last reset.
  static std::size_t heldBytesForTesting();
  static std::size_t peakHeldBytesForTesting();
  static void resetPeakHeldBytesForTesting();
  // The cache the sources made from now on with the default options hold (0: the default's).
  static void setCacheBytesForTesting(std::size_t bytes);

  // The bytes read from the file so far, by the scans and by the reads of pages.
  std::int64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

  // The file opened: its device, inode and modification time then (its size is fileSize()).
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  timespec modifiedAtOpen() const { return {time_t(mtimeSec_), long(mtimeNsec_)}; }

  // Takes the map of the pages that pages describes instead of scanning the file, when they
  // are the pages of a file of this size and nothing is scanned yet; returns whether it did.
  // For a file known to hold those bytes (one this program has just written from them, by
  // its stamp): every read still checks each page against its fingerprint, so that a page
  // not as described is never given.
  bool adopt(const PageFingerprints &pages);

 private:
  // What the map keeps of a page; the rest follows from its index.
  struct Entry {
    std::int64_t shownOffset;
    std::int64_t breaksBefore;
    std::uint64_t fingerprint;
    std::uint32_t shownLength;
    std::uint32_t breaks;
    std::uint8_t flags;
  };
  friend class PageFingerprints;
  // What the scan maps of the page of length bytes at p, at offset at of the file; p[-1] is
  // the byte before it (when at > 0), and available bytes from p on are there to be read
  // (the rest of a UTF-8 sequence that the page's end cuts).
  static Entry describePage(const char *p, std::size_t length, std::int64_t at, std::size_t available);
  // What a run of pages says of the text as a whole.
  struct RunFacts {
    bool nonAscii = false;
    bool validUtf8 = true;
    bool shownAsIs = true;
  };
  // Places the entries of [begin, end), which follow shown bytes and breaks before them: each
  // entry's offset and count of breaks before it; shown and breaks end past the last one.
  static RunFacts placeEntries(Entry *begin, Entry *end, std::int64_t &shown, std::int64_t &breaks);
  std::uint32_t pageLength(std::size_t index) const;
  // Asks the system to read [start, stop) of the file, and as much again kBatchesAhead times
  // after it, from the disk ahead of the scans (scanMutex_).
  void adviseAhead(std::int64_t start, std::int64_t stop);
  static constexpr std::int64_t kBatchesAhead = 3;
  // batch, when given, gets the batch of the pages scanned.
  bool scanPages(std::size_t pages, WorkControl *control, bool addToTotal,
                 std::shared_ptr<const Batch> *batch = nullptr);
  // raw, when given, is where the pages' bytes are read to, one after another (the byte
  // before them and the three after them there already); else each thread reads its own.
  void scanRange(std::size_t first, std::size_t last, WorkControl *control, char *raw);
  // Maps page i, whose bytes are at p (the byte before at p[-1]), available of them there.
  void scanPage(std::size_t i, const char *p, std::size_t available);
  // Whether [shownOffset, + length) lies in a batch alive: then at points to it, and holder
  // keeps it.
  bool fromHand(std::int64_t shownOffset, std::size_t length, const char *&at,
                std::shared_ptr<const Batch> &holder) const;
  friend class FileOriginal;
  bool readFully(std::int64_t offset, char *out, std::size_t n);
  // Raises EFileChanged when the file has been cut or rewritten since it was opened (the
  // cheap way: inotify says whether anything happened at all). knownPages: the first pages
  // whose fingerprints are set.
  void checkUnchanged(std::size_t knownPages);
  void lookAtFile(std::size_t knownPages);
  [[noreturn]] void fail();
  std::shared_ptr<const std::string> loadPage(std::size_t index);
  // Scanned page index as shown, copied from a batch alive that holds it; null when none does.
  std::shared_ptr<const std::string> pageFromHand(std::size_t index) const;

  // Reads copy instead of the file from now on (see readersOfFileMoveTo).
  void readCopy(int copy);

  QString path_;
  int fd_ = -1;
  dev_t device_ = 0;  // the file opened, whatever fd_ reads now
  ino_t inode_ = 0;
  // What inotify has counted of the file, and the count the last check saw; null where the
  // file is not watched.
  std::shared_ptr<std::atomic<std::uint64_t>> events_;
  std::atomic<std::uint64_t> seenEvents_{0};
  int watched_ = -1;
  std::int64_t fileSize_ = 0;
  std::int64_t mtimeSec_ = 0, mtimeNsec_ = 0;
  std::int64_t seenSec_ = 0, seenNsec_ = 0;  // the last time checkUnchanged verified (checkMutex_)
  std::size_t pageSize_;
  std::size_t pageCount_ = 0;
  std::size_t cacheBytes_;
  std::int64_t batchBytes_;
  std::size_t chunkBytes_;
  std::int64_t advisedTo_ = 0;  // the file asked for ahead of the scans so far (scanMutex_)
  std::vector<Entry> entries_;  // pageCount_ of them; the first scanned_ are filled in
  std::atomic<std::size_t> scanned_{0};
  std::atomic<bool> nonAscii_{false};
  std::atomic<bool> validUtf8_{true};
  std::atomic<bool> changed_{false};
  // The LookOnce in which the file was last looked at and found unchanged, and when.
  std::atomic<std::uint64_t> lookedIn_{0};
  std::atomic<std::int64_t> lookedAtNs_{0};
  std::mutex scanMutex_;
  std::mutex checkMutex_;

  mutable std::mutex cacheMutex_;
  std::list<std::pair<std::size_t, std::shared_ptr<const std::string>>> lru_;  // most recent first
  std::unordered_map<std::size_t, decltype(lru_)::iterator> cached_;
  std::size_t cachedBytes_ = 0;
  // The batch of the last scan in hand, and every batch scanned that may still live
  // (cacheMutex_).
  std::shared_ptr<const Batch> hand_;
  std::vector<std::weak_ptr<const Batch>> batches_;
  // The memory of batches gone, until the last batch is scanned or the hand is let go of.
  std::shared_ptr<Spare> spare_;
  std::atomic<std::int64_t> bytesRead_{0};
};

// The map of pages, fingerprints and all, that the scan of a file holding the bytes given,
// one after another, finds: so that a file just written from them (a save) is known to hold
// them once it is scanned, without reading them again, or is read without a scan at all
// (FileSource::adopt).
class PageFingerprints {
 public:
  explicit PageFingerprints(std::size_t pageSize = FileSource::Options().pageSize) : pageSize_(pageSize) {}
  // The map of a stretch of the bytes alone, one that starts at, a multiple of the page size,
  // after the byte before (made apart, on a thread of its own, and joined in order by append).
  PageFingerprints(std::int64_t at, char before, std::size_t pageSize = FileSource::Options().pageSize);
  // Forgets the bytes given so far.
  void clear();
  void add(std::string_view bytes);
  // The stretch's bytes are all given: its last pages are mapped with after, the bytes that
  // follow it (the first three are read; fewer where the bytes end with the stretch). No
  // bytes are added after it.
  void close(std::string_view after);
  // Takes the pages of part, closed, as those of the bytes that follow the ones given so far,
  // which end on a page's seam where part starts; std::invalid_argument otherwise.
  void append(const PageFingerprints &part);
  // Whether source, every page scanned, holds the bytes given: as many, with the same
  // fingerprint for every page.
  bool match(const FileSource &source) const;

 private:
  friend class FileSource;
  // The map of every page of the bytes given so far.
  std::vector<FileSource::Entry> pages() const;

  std::size_t pageSize_;
  // Where the bytes given start: 0, or a stretch's start.
  std::int64_t start_ = 0;
  std::int64_t bytes_ = 0;
  bool closed_ = false;
  // The pages mapped, all but those whose bytes are staged.
  std::vector<FileSource::Entry> pages_;
  // The last byte of the page before (a 0 before the first page, as the scan reads it), then
  // the bytes given after it: a page is mapped once the three bytes after it are here too.
  std::string staged_ = std::string(1, '\0');
};

// A file's text as shown, read through its FileSource, as the original of a pane's text
// (TextBuffer::assign): the document stays on disk, and only the pages being read and the
// cache's are in memory. Its size is what the source has scanned so far, so that a text can
// be indexed part by part as the scan goes on (TextBuffer::Growth); assign wants every page
// scanned. A view of a block inside one page holds that page; one across a seam between
// pages is a copy of its own. Reads raise what the source raises (EFileChanged, EReadError).
class FileOriginal final : public TextOriginal {
 public:
  explicit FileOriginal(std::shared_ptr<FileSource> source);
  std::int64_t size() const override { return source_->shownSize(); }
  View view(std::int64_t offset, std::size_t length) const override;
  void read(std::int64_t offset, std::size_t length, char *out) const override;
  FileSource &source() const { return *source_; }

 private:
  std::shared_ptr<FileSource> source_;
  // Told apart from every other original, whatever the address (the copy of a view across
  // a seam is kept for the LookOnce by it: see view).
  const std::uint64_t id_;
};

// Whether Open keeps a document of fileSize bytes on disk (FileOriginal) rather than copying
// it into memory: when the file is larger than a quarter of the memory free
// (memoryFree < 0: not known, so by the pane's capacity alone), and always when it is larger
// than the pane's capacity in memory. setDiskThresholdForTesting puts the bound at bytes
// instead (a file larger than that stays on disk); a negative value brings back the rule.
bool documentStaysOnDisk(std::int64_t fileSize, std::int64_t memoryFree);
void setDiskThresholdForTesting(std::int64_t bytes);
