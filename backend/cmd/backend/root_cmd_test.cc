/*
 * Checks the command line against a golden usage text, first through the process-wide settings and
 * rootCmd, then through a command bound to a local Settings, so that parsing flags leaves the
 * global defaults alone.
 */
#include "backend/cmd/backend/root_cmd.h"

#include <gtest/gtest.h>

#include "backend/testing/support.h"

namespace scribbet::backend {
namespace {

std::string Usage() {
  return integration::Golden("backend/cmd/backend/testdata/command_line.txt",
                             "usage");
}

TEST(RootCmdTest, DefaultsAndTexts) {
  EXPECT_EQ(settings.dataDir, "./data");
  EXPECT_EQ(settings.port, 8080);
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(rootCmd.Name(), "scribbet");
  EXPECT_EQ(rootCmd.Short(), "A WYSIWYG Scribbet");
  const std::string usage = Usage();
  EXPECT_EQ(rootCmd.UsageString(), usage);
  // One line that extends the short description.
  const std::string& desc = rootCmd.Long();
  EXPECT_TRUE(desc.starts_with("A WYSIWYG Scribbet")) << desc;
  EXPECT_GT(desc.size(), rootCmd.Short().size());
  EXPECT_EQ(desc.find('\n'), std::string::npos);
  EXPECT_EQ(rootCmd.HelpString(), desc + "\n\n" + usage);
}

TEST(RootCmdTest, FlagsSetTheirSettings) {
  Settings s;
  cli::Command cmd = NewRootCmd(s);
  // The arguments mix both ways to give a value, as the next word and after an equals sign. The
  // port is hexadecimal: 0x1F91 is 4096 + 3840 + 144 + 1 = 8081.
  cli::Outcome o = cli::Parse(
      cmd, {"--data-dir", "/srv/docs", "--host=0.0.0.0", "--port=0x1F91"});
  EXPECT_EQ(o.kind, cli::Outcome::Kind::kRun) << o.error.Message();
  EXPECT_EQ(s.dataDir, "/srv/docs");
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 8081);
  // The shown defaults stay the registered ones.
  EXPECT_EQ(cmd.UsageString(), Usage());
}

}  // namespace
}  // namespace scribbet::backend
