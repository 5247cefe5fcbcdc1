#include "backend/internal/files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "backend/internal/files/parallel.h"
#include "backend/platform/base/fd.h"
#include "backend/platform/base/file_system.h"
#include "backend/platform/base/path.h"
#include "backend/platform/base/text/utf8.h"

namespace scribbet::files {

namespace {

// A directory with more files than this has them examined in pieces of
// this size, by several processors.
constexpr size_t kStatPiece = 256;

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Failures that say the process, not the entry, is in trouble: going on
// would leave names out that are there.
bool Exhausted(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM;
}

using base::UniqueFd;

struct Node;

struct Item {
  std::string name;     // the last segment
  unsigned char type;   // DT_REG, DT_LNK or DT_DIR
  bool listed = false;  // a regular file, or a link to one
  bool statted = false;
  FileStat stat;
  std::unique_ptr<Node> sub;  // a directory the walk looks into
};

struct Node {
  std::string prefix;  // its name and "/", empty for the root
  int depth = 0;       // segments in its name
  std::vector<Item> items;
};

// The order of the full names: a directory's name sorts as if followed by
// "/", so that visiting items in this order lists every name below in byte
// order.
bool Before(const Item& a, const Item& b) {
  size_t n = std::min(a.name.size(), b.name.size());
  int c = std::memcmp(a.name.data(), b.name.data(), n);
  if (c != 0) return c < 0;
  if (a.name.size() == b.name.size()) return false;
  // One name is a prefix of the other; names hold no "/".
  if (a.name.size() < b.name.size()) return a.type != DT_DIR || '/' < b.name[n];
  return b.type == DT_DIR && b.name[n] < '/';
}

// Reads the entries of the open directory that the walk may show, sorted.
// Returns 0, or the errno that stopped the read.
int ReadItems(int fd, std::vector<Item>& out) {
  alignas(struct dirent64) char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      // "." and ".." among them.
      if (name.front() == '.' || !base::text::ValidUtf8(name)) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (Exhausted(errno)) return errno;
          continue;
        }
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      if (type == DT_DIR && name.ends_with(".md")) continue;
      if (type != DT_DIR && type != DT_REG && type != DT_LNK) continue;
      out.push_back({std::string(name), type, false, false, {}, nullptr});
    }
  }
  std::sort(out.begin(), out.end(), Before);
  return 0;
}

int64_t Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Nanos(ts);
}

}  // namespace

struct DirCache::State {
  struct Dir {
    FileStat stat;       // the directory's, taken before the read
    int64_t readAt = 0;  // when the read began
    std::vector<std::pair<std::string, unsigned char>> items;  // sorted
    uint64_t walk = 0;  // the last walk that used it
  };
  int64_t settle = 0;
  std::mutex mu;
  std::unordered_map<std::string, Dir> dirs;  // by prefix, "" the root
  uint64_t walks = 0;
  size_t reads = 0;
};

DirCache::DirCache(std::chrono::nanoseconds settle)
    : state_(std::make_unique<State>()) {
  state_->settle = settle.count();
}
DirCache::~DirCache() = default;

size_t DirCache::Reads() const {
  std::lock_guard lock(state_->mu);
  return state_->reads;
}

namespace {

// ReadItems, from the cache where the directory is unchanged; st is the
// open directory's stat, or null when it could not be taken.
int ReadItemsCached(int fd, const struct stat* st, const std::string& prefix,
                    std::vector<Item>& out, DirCache::State* cache,
                    uint64_t walk) {
  if (cache == nullptr || st == nullptr) return ReadItems(fd, out);
  const FileStat now = StatOf(*st);
  {
    std::lock_guard lock(cache->mu);
    auto it = cache->dirs.find(prefix);
    if (it != cache->dirs.end() && it->second.stat == now &&
        now.mtime <= it->second.readAt - cache->settle &&
        now.ctime <= it->second.readAt - cache->settle) {
      it->second.walk = walk;
      out.reserve(it->second.items.size());
      for (const auto& [name, type] : it->second.items)
        out.push_back({name, type, false, false, {}, nullptr});
      return 0;
    }
  }
  const int64_t readAt = Now();
  if (int err = ReadItems(fd, out)) return err;
  DirCache::State::Dir dir{now, readAt, {}, walk};
  dir.items.reserve(out.size());
  for (const Item& item : out) dir.items.emplace_back(item.name, item.type);
  std::lock_guard lock(cache->mu);
  cache->dirs[prefix] = std::move(dir);
  ++cache->reads;
  return 0;
}

// Forgets the directories the last walk did not come by, once they are
// more than those it did.
void Sweep(DirCache::State* cache, uint64_t walk, size_t used) {
  if (cache == nullptr) return;
  std::lock_guard lock(cache->mu);
  if (cache->dirs.size() <= 2 * used + 64) return;
  std::erase_if(cache->dirs, [walk](const auto& entry) {
    return entry.second.walk != walk;
  });
}

bool LeadsToPseudoFile(int dirFd, const std::string& name) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
  return fd && base::OnPseudoFileSystem(fd.Get());
}

// Examines one file of the open directory: a regular file, or a link that
// leads to one, is listed. Returns 0, or an errno that would leave names out.
int Examine(int dirFd, Item& item, WalkStats stats) {
  if (item.type == DT_REG && stats == WalkStats::kLinks) {
    item.listed = true;
    return 0;
  }
  struct stat st;
  // A link is followed; anything else must still be a regular file.
  int flags = item.type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(dirFd, item.name.c_str(), &st, flags) != 0)
    return Exhausted(errno) ? errno : 0;
  // A link may lead out of the folder onto the kernel's own file systems,
  // whose files are no notes.
  if (S_ISREG(st.st_mode) &&
      (item.type != DT_LNK || !LeadsToPseudoFile(dirFd, item.name))) {
    item.listed = true;
    item.statted = true;
    item.stat = StatOf(st);
  }
  return 0;
}

// Opens the directory at prefix below root, following no symbolic link on
// the way: one put in place of a directory since it was read is not
// entered.
int OpenBelow(int rootFd, const std::string& prefix) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  int fd = static_cast<int>(
      ::syscall(SYS_openat2, rootFd, prefix.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  return ::openat(rootFd, prefix.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool Files(const Item& item) { return item.type != DT_DIR; }

// The walk of the whole tree at once, directories and files examined in
// parallel. It gives up (over) once it has found more than maxFiles, as
// the tree then takes the bounded walk in order.
class TreeWalk {
 public:
  TreeWalk(int rootFd, std::string shown, const WalkLimits& limits,
           WalkStats stats, DirCache::State* cache, uint64_t walk)
      : rootFd_(rootFd),
        shown_(std::move(shown)),
        limits_(limits),
        stats_(stats),
        cache_(cache),
        walk_(walk) {}

  // Reads everything below root, whose items are read already.
  void Run(Node& root) {
    int fd = ::dup(rootFd_);
    if (fd < 0) {
      Fail("open", "", errno);
      return;
    }
    auto keep = std::make_shared<UniqueFd>(fd);
    TaskGroup::Run([&](TaskGroup& group) { Expand(group, root, keep); });
  }

  bool Over() const { return over_.load(); }
  size_t Dirs() const { return dirs_.load(); }
  base::Error Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

  // Reads node's directory and schedules what lies below it.
  void Read(TaskGroup& group, Node& node) {
    if (over_.load(std::memory_order_relaxed)) return;
    int fd = OpenBelow(rootFd_, node.prefix);
    if (fd < 0) {
      if (Exhausted(errno)) Fail("open", node.prefix, errno);
      return;
    }
    auto dir = std::make_shared<UniqueFd>(fd);
    // A file system mounted inside the folder may be the kernel's own; the
    // directory's device tells most without asking the file system.
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    if (statted ? base::OnPseudoFileSystem(fd, st)
                : base::OnPseudoFileSystem(fd))
      return;
    dirs_.fetch_add(1, std::memory_order_relaxed);
    if (int err = ReadItemsCached(fd, statted ? &st : nullptr, node.prefix,
                                  node.items, cache_, walk_)) {
      node.items.clear();
      if (Exhausted(err)) Fail("readdirent", node.prefix, err);
      return;
    }
    Expand(group, node, dir);
  }

 private:
  // Examines node's files and schedules its directories.
  void Expand(TaskGroup& group, Node& node,
              const std::shared_ptr<UniqueFd>& dir) {
    size_t files = static_cast<size_t>(
        std::count_if(node.items.begin(), node.items.end(), Files));
    if (found_.fetch_add(files) + files > limits_.maxFiles) {
      over_.store(true);
      return;
    }
    for (Item& item : node.items) {
      if (item.type != DT_DIR || node.depth + 2 > limits_.maxDepth) continue;
      item.sub = std::make_unique<Node>();
      item.sub->prefix = node.prefix + item.name + "/";
      item.sub->depth = node.depth + 1;
      Node* sub = item.sub.get();
      group.Add([this, sub](TaskGroup& g) { Read(g, *sub); });
    }
    if (files <= kStatPiece) {
      ExaminePiece(dir->Get(), node.items, 0, node.items.size());
      return;
    }
    // A large directory: its files in pieces, the descriptor kept open
    // until the last piece is done.
    for (size_t first = 0; first < node.items.size(); first += kStatPiece) {
      size_t last = std::min(node.items.size(), first + kStatPiece);
      group.Add([this, dir, &node, first, last](TaskGroup&) {
        ExaminePiece(dir->Get(), node.items, first, last);
      });
    }
  }

  void ExaminePiece(int fd, std::vector<Item>& items, size_t first,
                    size_t last) {
    for (size_t i = first; i < last; ++i) {
      if (items[i].type == DT_DIR) continue;
      if (int err = Examine(fd, items[i], stats_)) {
        Fail("stat", "", err);
        return;
      }
    }
  }

  void Fail(const char* op, const std::string& prefix, int err) {
    std::lock_guard lock(mu_);
    if (!failure_) {
      failure_ = base::Error::PathError(
          op, prefix.empty() ? shown_ : shown_ + "/" + prefix, err);
    }
    over_.store(true);
  }

  const int rootFd_;
  const std::string shown_;
  const WalkLimits& limits_;
  const WalkStats stats_;
  DirCache::State* const cache_;
  const uint64_t walk_;
  std::atomic<size_t> dirs_{1};  // the root's too
  std::atomic<size_t> found_{0};
  std::atomic<bool> over_{false};
  std::mutex mu_;
  base::Error failure_;
};

void Flatten(Node& node, Listing& out) {
  for (Item& item : node.items) {
    if (item.sub) {
      Flatten(*item.sub, out);
    } else if (item.listed) {
      std::string name = node.prefix + item.name;
      bool document = IsDocumentName(name);
      out.files.push_back({std::move(name), item.stat, document, item.statted});
    }
  }
}

// The bounded walk: directories in order, one at a time, until maxFiles
// are listed and one more is found. Used for trees too large for the
// parallel walk.
base::Error WalkInOrder(int rootFd, const std::string& shown,
                        const WalkLimits& limits, WalkStats stats,
                        Listing& out) {
  struct Frame {
    int fd;
    std::unique_ptr<UniqueFd> owned;  // none for the root
    Node node;
    size_t next = 0;
  };
  std::vector<Frame> stack(1);
  stack[0].fd = rootFd;
  if (int err = ReadItems(rootFd, stack[0].node.items))
    return base::Error::PathError("readdirent", shown, err);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node.items.size()) {
      stack.pop_back();
      continue;
    }
    Item& item = top.node.items[top.next++];
    const int depth = top.node.depth;
    const std::string prefix = top.node.prefix;
    if (item.type == DT_DIR) {
      // Its entries would be one segment deeper still.
      if (depth + 2 > limits.maxDepth) continue;
      int fd = ::openat(top.fd, item.name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && base::OnPseudoFileSystem(fd)) {
        ::close(fd);
        continue;
      }
      if (fd < 0) {
        if (Exhausted(errno))
          return base::Error::PathError(
              "open", shown + "/" + prefix + item.name, errno);
        continue;
      }
      Frame frame;
      frame.fd = fd;
      frame.owned = std::make_unique<UniqueFd>(fd);
      frame.node.prefix = prefix + item.name + "/";
      frame.node.depth = depth + 1;
      if (int err = ReadItems(fd, frame.node.items)) {
        if (Exhausted(err))
          return base::Error::PathError("readdirent",
                                        shown + "/" + frame.node.prefix, err);
        continue;
      }
      stack.push_back(std::move(frame));
      continue;
    }
    if (int err = Examine(top.fd, item, stats))
      return base::Error::PathError("stat", shown, err);
    if (!item.listed) continue;
    if (out.files.size() == limits.maxFiles) {
      out.truncated = true;
      return {};
    }
    std::string name = prefix + item.name;
    bool document = IsDocumentName(name);
    out.files.push_back({std::move(name), item.stat, document, item.statted});
  }
  return {};
}

}  // namespace

FileStat StatOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), Nanos(st.st_mtim),
          Nanos(st.st_ctim)};
}

bool IsDocumentName(std::string_view name) {
  if (!name.ends_with("md") || name.find('\n') != std::string_view::npos)
    return false;
  return base::text::RuneCount(name) >= 4;
}

base::Result<Listing> Walk(const std::string& root, const WalkLimits& limits,
                           DirCache* dirCache, WalkStats stats) {
  DirCache::State* cache = dirCache ? &dirCache->state() : nullptr;
  uint64_t walk = 0;
  if (cache) {
    std::lock_guard lock(cache->mu);
    walk = ++cache->walks;
  }
  const std::string shown = root.empty() ? "." : base::CleanFilePath(root);
  int rootFd = ::open(root.empty() ? "." : root.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return base::Error::PathError("open", shown, errno);
  UniqueFd rootGuard(rootFd);
  Node tree;
  struct stat rootStat;
  const bool rootStatted = ::fstat(rootFd, &rootStat) == 0;
  if (int err = ReadItemsCached(rootFd, rootStatted ? &rootStat : nullptr, "",
                                tree.items, cache, walk))
    return base::Error::PathError("readdirent", shown, err);

  Listing out;
  TreeWalk tw(rootFd, shown, limits, stats, cache, walk);
  tw.Run(tree);
  if (base::Error err = tw.Failure()) return err;
  if (!tw.Over()) {
    Sweep(cache, walk, tw.Dirs());
    Flatten(tree, out);
    return out;
  }
  tree = Node();
  if (::lseek(rootFd, 0, SEEK_SET) != 0)
    return base::Error::PathError("readdirent", shown, errno);
  if (base::Error err = WalkInOrder(rootFd, shown, limits, stats, out))
    return err;
  return out;
}

}  // namespace scribbet::files
