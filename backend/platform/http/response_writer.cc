/*
 * Turns a handler's calls into one HTTP answer and passes it to io_. WriteHeader fixes the status
 * line and the handler's fields in head_, while the framing fields wait until the first send, when
 * more is known about the body. Small bodies gather in body_; larger ones push out the head with
 * what is buffered, and later pieces follow directly. written_, declared_, framing_ and headSent_
 * carry the state between calls. Reset comes before each answer and Finish after its last body
 * byte, since Finish sends what is still held or ends a chunked body.
 */
#include "backend/platform/http/response_writer.h"

#include <array>
#include <charconv>
#include <string>

#include "backend/platform/base/text/ascii.h"
#include "backend/platform/base/text/token.h"
#include "backend/platform/http/error_log.h"
#include "backend/platform/http/file_sender.h"

namespace scribbet::http::internal {

namespace {

namespace asio = boost::asio;
using base::text::EqualFold;

// A file up to this size goes out with its head in one write, which saves
// sendfile and the signal mask calls around it; a longer one goes wholly by
// sendfile, its head held back (MSG_MORE) to share a segment.
constexpr int64_t kWholeFileBytes = 65536;
// Storage below these is worth replacing by a pooled string.
constexpr size_t kSmallHead = 256;
constexpr size_t kSmallBody = 512;

// 24 bytes hold the longest int64_t, 20 characters with its sign, so the conversion cannot run out
// of room and ec goes unchecked.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// "<hex>\r\n" for a chunk of n bytes, into buf; returns its length.
size_t ChunkHeader(char* buf, size_t size, uint64_t n) {
  // Two bytes stay reserved for the line break. A 64-bit size takes at most 16 hex digits, so
  // callers' 24-byte buffers suffice: n = 2100 gives "834" plus CRLF, and 5 is returned.
  auto [end, ec] = std::to_chars(buf, buf + size - 2, n, 16);
  end[0] = '\r';
  end[1] = '\n';
  return static_cast<size_t>(end + 2 - buf);
}

base::Error NoBodyAllowed() {
  return base::Error(
      base::ErrorKind::kInvalid,
      "http: request method or response status code does not allow body");
}

base::Error PastDeclaredLength() {
  return base::Error(base::ErrorKind::kInvalid,
                     "http: wrote more than the declared Content-Length");
}

}  // namespace

// head_ and body_ are emptied rather than replaced, so storage that is already large enough can
// serve the next answer without another trip to the pool.
void Writer::Reset(bool isHead, bool http11) {
  header_.Clear();
  status_ = 200;
  wroteHeader_ = false;
  headSent_ = false;
  isHead_ = isHead;
  http11_ = http11;
  declared_ = -1;
  written_ = 0;
  hasDate_ = false;
  hasConnection_ = false;
  connection_.clear();
  framing_ = Framing::kNone;
  head_.clear();
  body_.clear();
}

void Writer::Release() {
  pool_.GiveString(head_);
  pool_.GiveString(body_);
}

void Writer::WriteHeader(int status) {
  // The first final status wins; later calls, including the implicit 200 from Write, admit and
  // Finish, change nothing.
  if (wroteHeader_) return;
  if (status >= 100 && status < 200) {
    // Returning before wroteHeader_ is set leaves the handler free to give its final status
    // afterwards.
    return;  // informational answers are not sent
  }
  if (status < 100 || status > 999) {
    LogError("http: invalid WriteHeader code " + std::to_string(status));
    status = 500;
  }
  wroteHeader_ = true;
  status_ = status;
  const bool bodyAllowed = StatusAllowsBody(status);

  // The handler's fields are fixed now; framing fields follow at flush.
  if (head_.capacity() < kSmallHead) head_ = pool_.TakeString();
  head_.assign("HTTP/1.1 ");
  AppendInt(head_, status);
  head_.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    head_.append("status code ");
    AppendInt(head_, status);
  } else {
    head_.append(text);
  }
  head_.append("\r\n");
  bool hasHsts = false;
  for (const auto& [name, value] : header_.Fields()) {
    // A name that is not a token would make the head unparsable, so the whole field is dropped.
    if (!base::text::IsToken(name)) continue;
    // The names the engine looks at, told apart by length first.
    switch (name.size()) {
      case 17:  // framing is ours
        // FrameResponse alone decides on chunking; a handler's field passed through could
        // contradict the bytes that follow.
        if (EqualFold(name, "Transfer-Encoding")) continue;
        break;
      case 10:
        if (EqualFold(name, "Connection")) {
          // Written with the framing fields, or replaced when closing.
          if (!hasConnection_) connection_.assign(value);
          hasConnection_ = true;
          continue;
        }
        break;
      case 4:
        // Keeps buildHead from adding a second Date.
        if (EqualFold(name, "Date")) hasDate_ = true;
        break;
      case 25:
        if (EqualFold(name, "Strict-Transport-Security")) hasHsts = true;
        break;
      case 14:
        if (EqualFold(name, "Content-Length")) {
          if (!bodyAllowed) continue;
          int64_t v = -1;
          auto [end, ec] =
              std::from_chars(value.data(), value.data() + value.size(), v);
          // The whole value must be a non-negative decimal that fits: "12x" stops before the end,
          // "-1" is below zero, and too large a number sets ec. Once one value has been accepted,
          // further Content-Length fields are dropped without a log line, so the head carries at
          // most one.
          if (ec != std::errc() || end != value.data() + value.size() ||
              v < 0 || declared_ >= 0) {
            if (declared_ < 0) {
              LogError("http: invalid Content-Length of \"" +
                       std::string(value) + "\"");
            }
            continue;
          }
          // From here on this is the ceiling that Write and admit enforce, and the total that
          // Finish compares with written_.
          declared_ = v;
        }
        break;
    }
    head_.append(name).append(": ");
    // A line break in a value would end the field: it goes out as a space.
    const size_t at = head_.size();
    head_.append(value);
    for (auto it = head_.begin() + static_cast<std::ptrdiff_t>(at);
         it != head_.end(); ++it) {
      if (*it == '\r' || *it == '\n') *it = ' ';
    }
    head_.append("\r\n");
  }
  // Over TLS, browsers are to come back over TLS only, for a year from
  // each answer.
  if (io_.Secure() && !hasHsts) {
    head_.append("Strict-Transport-Security: max-age=31536000\r\n");
  }
}

// Completes head_ with the framing fields and the blank line. It appends, so it must run once per
// answer, after WriteHeader; flush and sendFileBody set headSent_ right after it to ensure that.
void Writer::buildHead(bool finished) {
  ResponseFacts facts;
  facts.status = status_;
  facts.head = isHead_;
  facts.http11 = http11_;
  facts.declared = declared_;
  facts.written = written_;
  // True only by way of Finish. Only then is written_ taken as the length of the whole body.
  facts.finished = finished;
  if (hasConnection_) facts.connection = connection_;
  facts.closing = io_.ClosingAfter();
  facts.shuttingDown = io_.ShuttingDown();
  const ResponseFraming fr = FrameResponse(facts);
  framing_ = fr.framing;
  if (fr.close) io_.CloseAfter();

  if (!hasDate_) head_.append("Date: ").append(date_.Now()).append("\r\n");
  // Set only when the handler declared no length, so the field is not doubled. A finished HEAD
  // answer with 300 bytes written gets "Content-Length: 300" though its framing is kNone.
  if (fr.contentLength >= 0) {
    head_.append("Content-Length: ");
    AppendInt(head_, fr.contentLength);
    head_.append("\r\n");
  }
  if (framing_ == Framing::kChunked) {
    head_.append("Transfer-Encoding: chunked\r\n");
  }
  switch (fr.connection) {
    case ConnectionField::kNone:
      break;
    case ConnectionField::kHandlers:
      head_.append("Connection: ").append(connection_).append("\r\n");
      break;
    case ConnectionField::kClose:
      head_.append("Connection: close\r\n");
      break;
    case ConnectionField::kKeepAlive:
      head_.append("Connection: keep-alive\r\n");
      break;
  }
  head_.append("\r\n");
}

// Sends the head, the buffered bytes and data in one gathered write. When chunked, one chunk
// covers both parts: 2000 buffered and 100 new bytes go out under a single size of 2100. The
// buffers only point at data, so it must stay valid until the awaitable completes.
Awaitable<base::Error> Writer::flush(std::string_view data, bool finished) {
  buildHead(finished);
  headSent_ = true;
  char chunk[24];
  std::array<asio::const_buffer, 5> bufs;
  size_t n = 0;
  bufs[n++] = asio::buffer(head_);
  size_t bodyLen = body_.size() + data.size();
  // With an empty body a chunk header would read "0", which ends a chunked body early.
  if (framing_ != Framing::kNone && bodyLen > 0) {
    bool chunked = framing_ == Framing::kChunked;
    if (chunked) {
      bufs[n++] =
          asio::buffer(chunk, ChunkHeader(chunk, sizeof chunk, bodyLen));
    }
    if (!body_.empty()) bufs[n++] = asio::buffer(body_);
    if (!data.empty()) bufs[n++] = asio::buffer(data.data(), data.size());
    if (chunked) bufs[n++] = asio::buffer("\r\n", 2);
  }
  base::Error err = co_await io_.Send(std::span(bufs.data(), n));
  // Cleared only after the send, because bufs points into body_.
  body_.clear();
  co_return err;
}

// Follows a head already sent, each call making one chunk when chunked. data must not be empty, as
// a zero-size chunk ends the body; Write returns earlier in that case.
Awaitable<base::Error> Writer::sendBody(std::string_view data) {
  char chunk[24];
  std::array<asio::const_buffer, 3> bufs;
  size_t n = 0;
  bool chunked = framing_ == Framing::kChunked;
  if (chunked) {
    bufs[n++] =
        asio::buffer(chunk, ChunkHeader(chunk, sizeof chunk, data.size()));
  }
  bufs[n++] = asio::buffer(data.data(), data.size());
  if (chunked) bufs[n++] = asio::buffer("\r\n", 2);
  co_return co_await io_.Send(std::span(bufs.data(), n));
}

Awaitable<base::Error> Writer::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (io_.Broken()) co_return io_.Broken();
  if (!StatusAllowsBody(status_)) co_return NoBodyAllowed();
  if (data.empty()) co_return base::Error();
  // An overlong write is refused whole and not counted: with 10 declared and 8 written, 3 more
  // bytes fail and written_ stays 8.
  if (declared_ >= 0 &&
      written_ + static_cast<int64_t>(data.size()) > declared_) {
    co_return PastDeclaredLength();
  }
  written_ += static_cast<int64_t>(data.size());
  // HEAD bytes are counted but dropped, so that Finish can still announce the length a GET would
  // have had.
  if (isHead_) co_return base::Error();
  if (headSent_) co_return co_await sendBody(data);
  // The whole of a declared body, with nothing of the request left to
  // read: it goes out now with its head, in one write, uncopied.
  if (written_ == declared_ && io_.RequestRead()) {
    co_return co_await flush(data, false);
  }
  // Exactly 2048 bytes in total still wait in body_; one more sends everything, before the length
  // is known.
  if (body_.size() + data.size() > kBufferedBody) {
    co_return co_await flush(data, false);
  }
  if (body_.empty() && body_.capacity() < kSmallBody) {
    body_ = pool_.TakeString();
  }
  body_.append(data);
  co_return base::Error();
}

// Shared entry checks for SendFile and SendSnapshot. A returned value, even an empty error meaning
// success, ends the call; nullopt means the bytes must really be sent. HEAD bytes are counted
// here, so callers add count to written_ only after nullopt.
std::optional<base::Error> Writer::admit(int64_t count) {
  if (!wroteHeader_) WriteHeader(200);
  if (io_.Broken()) return io_.Broken();
  if (!StatusAllowsBody(status_)) return NoBodyAllowed();
  if (count <= 0) return base::Error();
  if (declared_ >= 0 && written_ + count > declared_) {
    return PastDeclaredLength();
  }
  if (isHead_) {
    written_ += count;
    return base::Error();
  }
  return std::nullopt;
}

Awaitable<base::Error> Writer::SendFile(int fd, int64_t offset, int64_t count) {
  if (std::optional<base::Error> done = admit(count)) co_return *done;
  const auto size = static_cast<size_t>(count);
  if (!headSent_ && declared_ < 0 && body_.size() + size <= kBufferedBody) {
    // Small enough to be measured: read it like a Write.
    if (body_.empty() && body_.capacity() < kSmallBody) {
      body_ = pool_.TakeString();
    }
    size_t at = body_.size();
    body_.resize(at + size);
    ReadAtResult r = ReadAt(fd, body_.data() + at, size, offset);
    if (r.n < size) {
      // A short read restores body_ to its earlier length and leaves written_ alone, so bytes
      // buffered before remain intact.
      body_.resize(at);
      if (r.err) co_return r.err;
      co_return base::Error(base::ErrorKind::kEof, "unexpected EOF");
    }
    written_ += count;
    co_return base::Error();
  }
  written_ += count;
  co_return co_await sendFileBody(fd, offset, count, nullptr);
}

// Skips the buffering SendFile does for small files, so without a declared length even a short
// snapshot is chunked, or runs until close on HTTP/1.0.
Awaitable<base::Error> Writer::SendSnapshot(FileSnapshot& snapshot) {
  int64_t count = snapshot.Size();
  if (std::optional<base::Error> done = admit(count)) co_return *done;
  written_ += count;
  co_return co_await sendFileBody(snapshot.Fd(), 0, count, &snapshot);
}

Awaitable<base::Error> Writer::sendFileBody(int fd, int64_t offset,
                                            int64_t count,
                                            FileSnapshot* snapshot) {
  // The head, anything buffered and a small file's bytes go in one write.
  bool first = !headSent_;
  if (first) {
    buildHead(false);
    headSent_ = true;
  }
  bool chunked = framing_ == Framing::kChunked;
  // All of count or nothing: a plain file of 65536 bytes is read into memory, while one of 65537,
  // or any snapshot, leaves lead at 0 for SendFd.
  size_t lead = static_cast<size_t>(
      snapshot == nullptr && count <= kWholeFileBytes ? count : 0);
  std::string fileHead = pool_.TakeString();
  fileHead.resize(lead);
  ReadAtResult read = ReadAt(fd, fileHead.data(), lead, offset);
  // A file shorter than promised breaks the framing: what there is goes
  // out, then the connection ends.
  bool cut = read.n < lead;
  fileHead.resize(read.n);
  char chunk[24];
  std::array<asio::const_buffer, 5> bufs;
  size_t n = 0;
  if (first) bufs[n++] = asio::buffer(head_);
  if (chunked) {
    // One chunk spans the buffered bytes and the entire file, 100 + 70000 giving 70100. Its
    // closing CRLF must therefore wait until the last file byte is out.
    bufs[n++] = asio::buffer(
        chunk, ChunkHeader(chunk, sizeof chunk,
                           body_.size() + static_cast<uint64_t>(count)));
  }
  if (!body_.empty()) bufs[n++] = asio::buffer(body_);
  bufs[n++] = asio::buffer(fileHead);
  const bool whole = static_cast<int64_t>(lead) == count;
  if (chunked && !cut && whole) bufs[n++] = asio::buffer("\r\n", 2);
  base::Error err;
  // Nothing is left to send here when the head went earlier, the body is not chunked and the file
  // goes by SendFd.
  if (asio::buffer_size(std::span(bufs.data(), n)) > 0) {
    err = co_await io_.Send(std::span(bufs.data(), n), !whole);
  }
  body_.clear();
  pool_.GiveString(fileHead);
  if (err) co_return err;
  if (cut) {
    base::Error why =
        read.n == 0 && read.err
            ? read.err
            : base::Error(base::ErrorKind::kEof, "unexpected EOF");
    io_.Break(why);
    co_return why;
  }
  if (whole) co_return base::Error();

  // lead is 0 whenever this is reached, so SendFd carries the full range.
  err = co_await SendFd(io_, fd, offset + static_cast<int64_t>(lead),
                        count - static_cast<int64_t>(lead), snapshot);
  if (err) co_return err;
  if (chunked) {
    asio::const_buffer crlf("\r\n", 2);
    co_return co_await io_.Send(std::span(&crlf, 1));
  }
  co_return base::Error();
}

Awaitable<base::Error> Writer::Finish() {
  if (!wroteHeader_) WriteHeader(200);
  if (io_.Broken()) co_return io_.Broken();
  base::Error err;
  // With finished true the framing is a known length or no body, not chunked, so this path needs
  // no final chunk.
  if (!headSent_) {
    err = co_await flush({}, true);
  } else if (framing_ == Framing::kChunked) {
    // The zero-size chunk and empty trailer end a chunked body; the other framings need no end
    // mark.
    asio::const_buffer end("0\r\n\r\n", 5);
    err = co_await io_.Send(std::span(&end, 1));
  }
  if (declared_ >= 0 && written_ != declared_ && !isHead_ &&
      StatusAllowsBody(status_)) {
    // Fewer bytes than announced: the peer can not find the next answer.
    io_.CloseAfter();
  }
  co_return err;
}

}  // namespace scribbet::http::internal
