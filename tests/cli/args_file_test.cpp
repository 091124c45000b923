// serve --args-file: its arguments read from a file, as a service runs it,
// between real processes.
#include <filesystem>
#include <string>
#include <vector>

#include "cli_helpers.h"

using namespace clitest;
using yxtest::TempDir;

namespace {

TEST(CliServeArgsFile, ServesWhatTheFileSaysAndTheCommandLineWins) {
  TempDir dir, files, conf;
  const std::string root = files / "shared files";
  std::filesystem::create_directory(root);
  yxtest::WriteText(root + "/a.txt", "from the root\n");
  yxtest::WriteText(root + "/kept.txt", "old\n");
  yxtest::WriteText(files / "new.txt", "new\n");
  // DIR on a line of its own, a value with blanks inside and around it, a
  // line ended by CR LF, --NAME=VALUE, a flag, comments and empty lines.
  yxtest::WriteText(conf / "serve.conf", "# the service's arguments\n\n" + dir.path() +
                                             "\n  --root   " + root + "  \r\n"
                                             "--socket=FILE\n--no-clobber\n#--quiet\n--scan 10\n");
  Server server(ServeWords{{"--args-file", conf / "serve.conf", "--socket", "CMD"}});
  ASSERT_TRUE(server.ready()) << server.Log();
  EXPECT_TRUE(Contains(server.Log(), "serving socket CMD in \"" + dir.path() +
                                         "\" with files from \"" + root + "\""))
      << server.Log();
  Result fetched = Yx({"fetch", dir.path(), "CMD", "a.txt", "-", "--timeout", "5000"});
  EXPECT_EQ(fetched.exit, 0) << fetched.output;
  EXPECT_TRUE(Contains(fetched.output, "from the root")) << fetched.output;
  // --no-clobber came from the file: the file under the root stays.
  Result pushed = Yx({"push", dir.path(), "CMD", files / "new.txt", "kept.txt", "--timeout", "5000"});
  EXPECT_EQ(pushed.exit, 3) << pushed.output;
  EXPECT_EQ(yxtest::ReadText(root + "/kept.txt"), "old\n");
  // The file's socket is not served.
  Result other = Yx({"request", dir.path(), "FILE", "--data", "x", "--timeout", "300"});
  EXPECT_EQ(other.exit, 1) << other.output;
}

TEST(CliServeArgsFile, AWrongFileStopsServeBeforeItStartsAndNamesTheLine) {
  TempDir dir, conf;
  struct Case {
    std::string text;
    std::string said;
  } cases[] = {
      {dir.path() + "\n\n--nope 3\n", "line 3: unknown option --nope"},
      {dir.path() + "\n--no-clobber yes\n", "line 2: option --no-clobber takes no value"},
      {dir.path() + "\n--root\n", "line 2: option --root needs a value"},
      {"--args-file " + (conf / "other.conf") + "\n", "line 1: --args-file cannot stand"},
      {"-x\n", "line 1: \"-x\" is no option"},
      {"--\n", "line 1: \"--\" is no option"},
      {dir.path() + std::string("\n--socket A\0B\n", 13), "line 2: a NUL byte"},
      {std::string(65537, '#'), "longer than 65536 bytes"},
  };
  for (const Case &c : cases) {
    yxtest::WriteText(conf / "serve.conf", c.text);
    Result r = Yx({"serve", "--args-file", conf / "serve.conf"}, 10000);
    EXPECT_EQ(r.exit, 64) << c.said << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "--args-file \"" + (conf / "serve.conf") + "\": " + c.said))
        << r.output;
    EXPECT_FALSE(Contains(r.output, "serving")) << r.output;
  }
  Result missing = Yx({"serve", "--args-file", conf / "none.conf"}, 10000);
  EXPECT_EQ(missing.exit, 64) << missing.output;
  EXPECT_TRUE(Contains(missing.output, "none.conf\": No such file or directory")) << missing.output;
  Result twice =
      Yx({"serve", "--args-file", conf / "serve.conf", "--args-file=" + (conf / "serve.conf")});
  EXPECT_EQ(twice.exit, 64) << twice.output;
  EXPECT_TRUE(Contains(twice.output, "--args-file is given twice")) << twice.output;
}

}  // namespace
