/*
 * Checks the 404 help in two ways. Requests go through MissingFrontEnd into a recorder, with a
 * small handler in the file server's place, to see what is added to an answer and what is left
 * alone. MissingFrontEndHelp is also called directly, where the text depends on the program's
 * path. The folders lie in scratch directories, and one test moves the working directory of the
 * whole process for a while.
 */
#include "backend/internal/server/missing_front_end.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backend/platform/http/recorder.h"
#include "backend/testing/support.h"

namespace scribbet::server {
namespace {

namespace fs = std::filesystem;

// The file server's 404, as it writes it.
http::HandlerFunc kNotFound([](http::ResponseWriter& w,
                               http::Request&) -> http::Awaitable<> {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  co_await w.Write("404 page not found\n");
});

// No MayKnowCauses is passed, so the help is withheld from no client. HelpWriter refers to members
// of h and to r, so both have to live until RunSync returns.
http::ResponseRecorder Serve(http::Handler& inner, const std::string& dist) {
  MissingFrontEnd h(inner, dist);
  http::ResponseRecorder w;
  http::Request r;
  r.method = "GET";
  r.path = "/";
  http::RunSync(h.ServeHTTP(w, r));
  return w;
}

TEST(MissingFrontEndTest, A404SaysWhyWhileTheFolderIsAbsent) {
  test::TempDir dir;
  const std::string dist = dir / "frontend/dist";
  http::ResponseRecorder w = Serve(kNotFound, dist);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""),
            "text/plain; charset=utf-8");
  // The help is joined to the message within the one Write, not sent as a second one.
  EXPECT_EQ(w.writes, 1);
  EXPECT_TRUE(
      w.body.starts_with("404 page not found\n\nThe editor's files are "
                         "missing: " +
                         dist + " does not exist.\n"))
      << w.body;

  // The parent must exist before the file can be written. With a plain file at dist, stat succeeds
  // but S_ISDIR does not hold, which gives the other reason.
  fs::create_directories(dir / "frontend");
  test::WriteFile(dist, "a file");
  w = Serve(kNotFound, dist);
  EXPECT_TRUE(
      w.body.starts_with("404 page not found\n\nThe editor's files are "
                         "missing: " +
                         dist + " is not a folder.\n"))
      << w.body;

  // Once it is there, a 404 is the file server's own.
  fs::remove(dist);
  fs::create_directory(dist);
  EXPECT_EQ(Serve(kNotFound, dist).body, "404 page not found\n");
}

TEST(MissingFrontEndTest, OtherAnswersPassUnchanged) {
  test::TempDir dir;
  // This folder is never made, so only the status keeps the help away.
  const std::string dist = dir / "frontend/dist";
  for (int status : {200, 301, 403, 500}) {
    http::HandlerFunc inner(
        [&](http::ResponseWriter& w, http::Request&) -> http::Awaitable<> {
          // Counts the four letters and the newline. HelpWriter drops this header only when it is
          // about to lengthen a 404.
          w.Header().Set("Content-Length", "5");
          w.WriteHeader(status);
          co_await w.Write("body\n");
        });
    http::ResponseRecorder w = Serve(inner, dist);
    EXPECT_EQ(w.code, status);
    EXPECT_EQ(w.body, "body\n");
    EXPECT_EQ(w.headers.Get("Content-Length").value_or(""), "5");
  }
}

// Where the editor's files are, beside the program: an installed scribbet
// (PREFIX/bin, PREFIX/share/scribbet) and one built in its source tree.
TEST(MissingFrontEndTest, PointsToTheFilesBesideTheProgram) {
  test::TempDir dir;
  const std::string started = dir / "elsewhere";
  fs::create_directories(started);
  fs::create_directories(dir / "usr/share/scribbet/frontend/dist");
  fs::create_directories(dir / "src/frontend/dist");
  const fs::path before = fs::current_path();
  fs::current_path(started);
  // No program exists at this path; only its text is used. Two steps up from usr/bin/scribbet is
  // usr, and usr/share/scribbet holds frontend/dist.
  const std::string installed =
      MissingFrontEndHelp("frontend/dist", dir / "usr/bin/scribbet");
  // Two steps up is src. It has no share/scribbet, so the second candidate, src itself, is taken.
  const std::string built =
      MissingFrontEndHelp("frontend/dist", dir / "src/build/scribbet");
  const std::string neither =
      MissingFrontEndHelp("frontend/dist", dir / "opt/bin/scribbet");
  fs::current_path(before);
  // The working directory is reported with symbolic links resolved, while the folder found beside
  // the program keeps the spelling of dir.
  const std::string where = fs::canonical(started).string();
  const std::string head =
      "\nThe editor's files are missing: " + where +
      "/frontend/dist does not exist.\nscribbet serves them from "
      "frontend/dist in the folder it is started in (" +
      where + ").\n";
  EXPECT_EQ(installed, head + "They are in " + dir.path() +
                           "/usr/share/scribbet: start scribbet there (cd " +
                           dir.path() + "/usr/share/scribbet).\n");
  EXPECT_EQ(built, head + "They are in " + dir.path() +
                       "/src: start scribbet there (cd " + dir.path() +
                       "/src).\n");
  EXPECT_EQ(neither,
            head +
                "Build them with make in scribbet's source tree "
                "(scripts/build-frontend builds only the editor) and start "
                "scribbet there, or start it in the folder that holds "
                "frontend/dist.\n");
}

}  // namespace
}  // namespace scribbet::server
