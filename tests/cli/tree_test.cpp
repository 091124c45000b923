// The source tree as a clone holds it: no files a run leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Asks git for the tracked paths, splits the listing at newlines, and fails for each name ending
// in .pid or .log.
TEST(Tree, TracksNoRunFiles) {
  std::string cmd = "git -C '" + std::string(YX_SOURCE_DIR) + "' ls-files 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
  // Outside a checkout git exits non-zero, so the test skips instead of passing on nothing.
  if (pclose(p) != 0 || listing.empty()) GTEST_SKIP() << "not a git checkout";
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string name = listing.substr(start, end - start);
    auto endsWith = [&](const char *tail) {
      std::string t = tail;
      // The size test comes first, since the unsigned subtraction would wrap for names shorter
      // than the tail.
      return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    EXPECT_FALSE(endsWith(".pid") || endsWith(".log")) << "a run file is tracked: " << name;
    start = end + 1;
  }
}

}  // namespace
