#pragma once

// A file's content taken whole before any of it is sent, without copying it:
// splice(2) moves references to the file's cached pages into a pipe, and the
// engine splices them on to the socket. A handler that must not send part
// of a file whose read fails takes a snapshot first and answers otherwise
// when that fails.

#include <cstddef>
#include <cstdint>

namespace scribbet::http {

// The two ends of a pipe and the bytes it can hold.
struct Pipe {
  int rfd = -1;
  int wfd = -1;
  size_t capacity = 0;
};

// Makes a pipe sized for a snapshot (non-blocking, close-on-exec); false
// when the system gives none.
bool MakeSnapshotPipe(Pipe& p);
void ClosePipe(const Pipe& p);

// Where snapshots take their pipes and give them back, so that a snapshot
// costs no pipe creation once warm: making and closing a pipe per answer
// costs more than the copy the pipe spares. Each event-loop thread of the
// engine has one, to be used on that thread only (Request::pipes, and the
// thread's own for a snapshot made without a source).
class PipeSource {
 public:
  virtual ~PipeSource() = default;
  // An empty pipe; false when none can be had.
  virtual bool TakePipe(Pipe& p) = 0;
  // Takes back a pipe that holds nothing, to keep for reuse or close.
  virtual void GivePipe(const Pipe& p) = 0;

  // The calling thread's source; null on a thread that has none.
  static PipeSource* ThisThread();
  // Makes source the calling thread's; null takes it away.
  static void SetThisThread(PipeSource* source);
};

class FileSnapshot {
 public:
  // The most a snapshot holds: the pipe's capacity, asked to be this much.
  static constexpr size_t kMaxBytes = 1 << 20;

  // Pipes come from source, else from the calling thread's source, else
  // are made for each snapshot.
  explicit FileSnapshot(PipeSource* source = nullptr)
      : source_(source != nullptr ? source : PipeSource::ThisThread()) {}
  ~FileSnapshot();
  FileSnapshot(FileSnapshot&& other) noexcept;
  FileSnapshot& operator=(FileSnapshot&& other) noexcept;
  FileSnapshot(const FileSnapshot&) = delete;
  FileSnapshot& operator=(const FileSnapshot&) = delete;

  // Takes the content of the open file fd from its start to its end, if it
  // holds at most maxBytes (and at most kMaxBytes). False, with nothing
  // held and fd's offset untouched, when the content is longer or cannot be
  // spliced (a failed read included): the caller then reads the file
  // itself, which also reports the failure with its own cause. knownSize,
  // the size fstat gave if any, spares the read that would find the end.
  bool Take(int fd, size_t maxBytes, int64_t knownSize = -1);

  // Bytes still held.
  int64_t Size() const { return size_; }
  // The pipe to read the held bytes from; -1 when nothing was taken.
  int Fd() const { return pipe_.rfd; }
  // Records that n of the held bytes were read from Fd().
  void Consumed(int64_t n) { size_ -= n; }

 private:
  // Back to the source when emptied, closed otherwise.
  void release();

  PipeSource* source_ = nullptr;
  Pipe pipe_;
  int64_t size_ = 0;
};

}  // namespace scribbet::http
