// Conventions operators expect of a command-line tool: "--" and option
// values that look like options, "-" for standard input and output, the
// defaults and the man page's sections, and a server that keeps its files.
#include <sys/stat.h>
#include <unistd.h>

#include "ops_helpers.h"

using namespace clitest;
using yxtest::Exists;
using yxtest::TempDir;

namespace {

// Runs `script` with sh, $0 being the yxcomm under test; output apart.
struct Shell {
  int exit = -1;
  std::string out, err;
};
Shell Sh(const std::string &script, const std::vector<std::string> &args,
         const std::string &shell = "/bin/sh") {
  TempDir o;
  std::vector<std::string> all = {"-c", script + " 2>\"$0.err\" >\"$0.out\"", o / "run", Exe()};
  // $0 is the output's prefix, $1 the program, then the arguments.
  all.insert(all.end(), args.begin(), args.end());
  auto child = yxtest::Child::Start(shell, all);
  Shell r;
  r.exit = child.Wait(30000);
  r.out = Exists(o / "run.out") ? yxtest::ReadText(o / "run.out") : "";
  r.err = Exists(o / "run.err") ? yxtest::ReadText(o / "run.err") : "";
  return r;
}

TEST(CliConventions, OptionValuesThatLookLikeOptionsAreValues) {
  TempDir dir;
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  for (const char *value : {"-h", "--help", "--version"}) {
    Result r = Yx({"request", dir.path(), "SERVER", "--data", value, "--scan", "10"});
    EXPECT_EQ(r.exit, 0) << value << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, std::string("text \"") + value + "\"")) << r.output;
  }
  // After "--" every word is an argument.
  Result after = Yx({"request", "--scan", "10", "--", dir.path(), "SERVER", "-h"});
  EXPECT_EQ(after.exit, 64) << after.output;
  EXPECT_TRUE(Contains(after.output, "needs 2 arguments")) << after.output;
  // Help anywhere among the options still wins.
  Result help = Yx({"request", dir.path(), "--bogus", "-h"});
  EXPECT_EQ(help.exit, 0) << help.output;
}

TEST(CliConventions, DashIsStandardInputAndStandardOutput) {
  TempDir dir, root;
  yxtest::WriteBytes(root / "f.bin", Pattern(70000, 9));
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  Shell in = Sh("printf 'from a pipe' | \"$1\" request \"$2\" SERVER --data-file - --scan 10",
                {dir.path()});
  EXPECT_EQ(in.exit, 0) << in.out << in.err;
  EXPECT_TRUE(Contains(in.out, "text \"from a pipe\"")) << in.out << in.err;
  // The content alone on standard output; the closing line on standard error.
  Shell out = Sh("\"$1\" fetch \"$2\" SERVER f.bin - --scan 10", {dir.path()});
  EXPECT_EQ(out.exit, 0) << out.err;
  EXPECT_EQ(std::vector<uint8_t>(out.out.begin(), out.out.end()), Pattern(70000, 9));
  EXPECT_TRUE(Contains(out.err, "fetched f.bin into standard output: 70000 bytes")) << out.err;
  // A fetch that fails writes nothing there.
  Shell missing = Sh("\"$1\" fetch \"$2\" SERVER nothing.bin - --scan 10", {dir.path()});
  EXPECT_EQ(missing.exit, 3) << missing.err;
  EXPECT_TRUE(missing.out.empty()) << missing.out;
}

TEST(CliConventions, TheHelpTellsTheDefaultsAndTheManPageItsSections) {
  Result help = Yx({"--help"});
  EXPECT_TRUE(Contains(help.output, "--scan MS (the scan period, default 50)")) << help.output;
  EXPECT_TRUE(Contains(help.output, "\"--\" ends the options")) << help.output;
  Result man = Yx({"man"});
  for (const char *section : {".SH EXAMPLES", ".SH ENVIRONMENT", ".SH FILES"})
    EXPECT_TRUE(Contains(man.output, section)) << section;
  EXPECT_TRUE(Contains(man.output, "\nTMPDIR ")) << man.output;
  EXPECT_TRUE(Contains(man.output, "yxcomm\\-serve\\-PID\\-XXXXXX")) << man.output;
}

// serve --no-clobber: a push never replaces a file the server has.
TEST(CliConventions, ServeWithNoClobberKeepsItsFiles) {
  TempDir dir, root, work;
  yxtest::WriteText(root / "kept.txt", "OLD");
  yxtest::WriteText(work / "new.txt", "NEW");
  Server server(dir.path(), {"--root", root.path(), "--no-clobber"});
  ASSERT_TRUE(server.ready()) << server.Log();
  Result refused = Yx({"push", dir.path(), "SERVER", work / "new.txt", "kept.txt", "--scan", "10"});
  EXPECT_EQ(refused.exit, 3) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "status 6")) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "serve keeps it (--no-clobber)")) << refused.output;
  EXPECT_EQ(yxtest::ReadText(root / "kept.txt"), "OLD");
  Result stored = Yx({"push", dir.path(), "SERVER", work / "new.txt", "fresh.txt", "--scan", "10"});
  EXPECT_EQ(stored.exit, 0) << stored.output;
  EXPECT_EQ(yxtest::ReadText(root / "fresh.txt"), "NEW");
  // Without it, a push replaces the file, as before.
  Server plain(dir.path(), {"--root", root.path(), "--socket", "PLAIN"});
  ASSERT_TRUE(plain.ready()) << plain.Log();
  Result replaced = Yx({"push", dir.path(), "PLAIN", work / "new.txt", "kept.txt", "--scan", "10"});
  EXPECT_EQ(replaced.exit, 0) << replaced.output;
  EXPECT_EQ(yxtest::ReadText(root / "kept.txt"), "NEW");
}

// A pipe (<(...)) is read as the data, by request and push alike; what
// cannot be read at all is refused by both with one status.
TEST(CliConventions, APipeIsReadAsDataAndAnUnreadableFileIsStatusTwo) {
  if (!Exists("/bin/bash")) GTEST_SKIP() << "no bash for <(...)";
  TempDir dir, root;
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  Shell request = Sh("\"$1\" request \"$2\" SERVER --data-file <(printf 'piped body') --scan 10",
                     {dir.path()}, "/bin/bash");
  EXPECT_EQ(request.exit, 0) << request.err;
  EXPECT_TRUE(Contains(request.out, "text \"piped body\"")) << request.out << request.err;
  Shell push = Sh("\"$1\" push \"$2\" SERVER <(printf 'piped file') got.txt --scan 10",
                  {dir.path()}, "/bin/bash");
  EXPECT_EQ(push.exit, 0) << push.err;
  EXPECT_EQ(yxtest::ReadText(root / "got.txt"), "piped file");
  for (const std::string &unreadable : {root.path(), root / "missing"}) {
    Result r = Yx({"request", dir.path(), "SERVER", "--data-file", unreadable});
    Result p = Yx({"push", dir.path(), "SERVER", unreadable, "x.txt"});
    EXPECT_EQ(r.exit, 2) << r.output;
    EXPECT_EQ(p.exit, 2) << p.output;
    EXPECT_TRUE(Contains(r.output, "cannot read")) << r.output;
  }
}

// With --json a failed request ends with a result object, as fetch and
// push do.
TEST(CliConventions, AFailedRequestWithJsonEndsWithAResultObject) {
  TempDir dir;
  Result r = Yx({"request", dir.path(), "NOBODY", "--json", "--timeout", "100", "--scan", "10"});
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_TRUE(Contains(r.output, "{\"event\":\"result\",\"exit\":1,\"message\":\"no answer in time"))
      << r.output;
}

// A refusal tells the peer's words; a blocking fetch, whose library hands
// back the status alone, says that they did not come through.
TEST(CliConventions, ARefusalTellsWhatBecameOfThePeersWords) {
  TempDir dir, root, work;
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  Result async = Yx({"fetch", dir.path(), "SERVER", "nothing.txt", work / "x", "--scan", "10"});
  EXPECT_EQ(async.exit, 3) << async.output;
  EXPECT_TRUE(Contains(async.output, "status 3: \"no such file: nothing.txt\"")) << async.output;
  Result blocking = Yx({"fetch", dir.path(), "SERVER", "nothing.txt", work / "x", "--blocking",
                        "--scan", "10"});
  EXPECT_EQ(blocking.exit, 3) << blocking.output;
  EXPECT_TRUE(Contains(blocking.output,
                       "status 3: no such file (the peer's own words do not come through a "
                       "blocking fetch)"))
      << blocking.output;
}

// "help COMMAND" is the command's help; the man page's files are the ones
// the commands make, named as their help names them.
TEST(CliConventions, HelpOfACommandAndTheFilesOfTheManPage) {
  Result help = Yx({"help", "serve"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_EQ(help.output.rfind("usage: yxcomm serve DIR", 0), 0u) << help.output.substr(0, 200);
  Result man = Yx({"man"});
  const std::string files = man.output.substr(man.output.find(".SH FILES"));
  for (const char *name : {".yxlock\\-TARGET", ".yxpart\\-", "yHHHH.yx"})
    EXPECT_TRUE(Contains(files, name)) << name << "\n" << files;
  EXPECT_FALSE(Contains(files, "yNNNN")) << files;
}

}  // namespace
