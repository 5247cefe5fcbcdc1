#include "backend/internal/server/missing_front_end.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "backend/platform/base/error.h"
#include "backend/platform/base/path.h"

namespace scribbet::server {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A writer that passes everything on, except that a 404 while the front
// end's directory cannot be used gets the help text after its message.
class HelpWriter final : public http::ResponseWriter {
 public:
  HelpWriter(http::ResponseWriter& inner, const std::string& dir,
             const http::Request& r, const MayKnowCauses& mayKnow)
      : inner_(inner), dir_(dir), r_(r), mayKnow_(mayKnow) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status == 404 && !inner_.WroteHeader()) {
      std::error_code ec;
      std::filesystem::path exe =
          std::filesystem::read_symlink("/proc/self/exe", ec);
      help_ = MissingFrontEndHelp(dir_, ec ? "" : exe.string());
      if (!help_.empty() && mayKnow_ && !mayKnow_(r_)) help_.clear();
      // The message comes in one piece after the status; its length is
      // no longer known here.
      if (!help_.empty()) inner_.Header().Del("Content-Length");
    }
    inner_.WriteHeader(status);
  }
  http::Awaitable<base::Error> Write(std::string_view data) override {
    if (help_.empty()) co_return co_await inner_.Write(data);
    std::string body(data);
    body += help_;
    help_.clear();
    co_return co_await inner_.Write(body);
  }
  http::Awaitable<base::Error> SendFile(int fd, int64_t offset,
                                        int64_t count) override {
    return inner_.SendFile(fd, offset, count);
  }
  http::Awaitable<base::Error> SendSnapshot(
      http::FileSnapshot& snapshot) override {
    return inner_.SendSnapshot(snapshot);
  }
  bool WroteHeader() const override { return inner_.WroteHeader(); }

 private:
  http::ResponseWriter& inner_;
  const std::string& dir_;
  const http::Request& r_;
  const MayKnowCauses& mayKnow_;
  std::string help_;  // still to be sent after the first body bytes
};

}  // namespace

std::string MissingFrontEndHelp(std::string_view dir, std::string_view exe) {
  const std::string path(dir);
  struct stat st;
  std::string why;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    why = " is not a folder";
  } else if (errno == ENOENT || errno == ENOTDIR) {
    why = " does not exist";
  } else {
    return {};  // there, but not to be looked at: the 404 is the file's own
  }
  const std::string where = base::AbsolutePath(dir);
  const std::string started = base::AbsolutePath(".");
  std::string text = "\nThe editor's files are missing: " + where + why +
                     ".\nscribbet serves them from " + path +
                     " in the folder it is started in (" + started + ").\n";
  // An installed scribbet keeps them under PREFIX/share/scribbet, a built
  // one in the source tree above its build directory.
  std::string found;
  if (!exe.empty()) {
    std::filesystem::path above =
        std::filesystem::path(exe).parent_path().parent_path();
    for (const std::filesystem::path& root :
         {above / "share/scribbet", above}) {
      if (IsDirectory((root / path).string())) {
        found = root.string();
        break;
      }
    }
  }
  if (!found.empty()) {
    text += "They are in " + found + ": start scribbet there (cd " +
            base::ShellWord(found) + ").\n";
  } else {
    text +=
        "Build them with make in scribbet's source tree "
        "(scripts/build-frontend "
        "builds only the editor) and start scribbet there, or start it in the "
        "folder that holds " +
        path + ".\n";
  }
  return text;
}

http::Awaitable<> MissingFrontEnd::ServeHTTP(http::ResponseWriter& w,
                                             http::Request& r) {
  HelpWriter helped(w, dir, r, mayKnow_);
  co_await next.ServeHTTP(helped, r);
}

}  // namespace scribbet::server
