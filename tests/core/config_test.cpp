/*
 * Feeds configuration strings to YxCommCreate and reads back what yx::GetSettings then holds, or
 * calls yx::GetConfigValue directly. The settings belong to the process and not to a communicator:
 * they can be read after YxCommDestroy, and a later create replaces them. Carbon copies differ,
 * since a create without CCDir leaves them on. A test that expects them off therefore needs a
 * process in which no earlier create turned them on.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/carbon.h"
#include "core/settings.h"
#include "yxcomm.h"

namespace {

// Expected values use 0 and an empty mainDir for a key that is absent or gives no usable value.
struct ConfigCase {
  const char *config;
  const char *mainDir;
  int32_t async, scan, blockingScan, blockingTimeout;
};

class ConfigTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTable, SettingsFromString) {
  const ConfigCase &c = GetParam();
  YXCOMM comm = YxCommCreate(0, c.config);
  ASSERT_NE(comm, nullptr);
  const yx::Settings &s = yx::GetSettings();
  EXPECT_STREQ(s.mainCommDir, c.mainDir);
  EXPECT_EQ(s.asyncRequestTimeout, c.async);
  EXPECT_EQ(s.messageScanTime, c.scan);
  EXPECT_EQ(s.blockingMessageScanTime, c.blockingScan);
  EXPECT_EQ(s.blockingRequestTimeout, c.blockingTimeout);
  YxCommDestroy(comm);
}

// The string splits at runs of ; and =, and the pieces pair up as key, value, key, value. So
// CommDir=;MessageScanTime=500 gives CommDir the value MessageScanTime, and 500 is left as a key
// without a value. One trailing separator is dropped from a directory, which turns / into nothing.
// Numbers end at the first character that is no digit, so 30s is 30, and too large a value stops
// at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigTable,
    ::testing::Values(
        ConfigCase{"CommDir=/n/comm/;MessageScanTime=500", "/n/comm", 0, 500, 0, 0},
        ConfigCase{"commdir=/n/comm", "/n/comm", 0, 0, 0, 0},
        // A space next to a key belongs to the key, which then matches nothing.
        ConfigCase{"CommDir = /n/comm", "", 0, 0, 0, 0},
        // An empty value shifts the pairing.
        ConfigCase{"CommDir=;MessageScanTime=500", "MessageScanTime", 0, 0, 0, 0},
        ConfigCase{"CommDir=/a;CommDir=/b", "/a", 0, 0, 0, 0},
        ConfigCase{"CommDir=//srv/a=b", "//srv/a", 0, 0, 0, 0},
        ConfigCase{"AsyncRequestTimeout=30s;MessageScanTime=abc;"
                   "BlockingMessageScanTime= 250;BlockingRequestTimeout=-1",
                   "", 30, 0, 250, -1},
        ConfigCase{"CommDir=/n/comm//", "/n/comm/", 0, 0, 0, 0},
        ConfigCase{"CommDir=/", "", 0, 0, 0, 0},
        ConfigCase{";;=CommDir==/x;;", "/x", 0, 0, 0, 0},
        ConfigCase{"MessageScanTime=+7;CommDir", "", 0, 7, 0, 0},
        ConfigCase{"AsyncRequestTimeout=99999999999", "", 2147483647, 0, 0, 0},
        ConfigCase{"", "", 0, 0, 0, 0}));

// MessagesPerScan: 1 to 1024; a larger number asks for as many as may be,
// anything else is the key absent. A later create without it is 1 again.
TEST(Config, MessagesPerScanWithinItsBounds) {
  const struct {
    const char *value;
    int32_t perScan;
  } cases[] = {{"17", 17},  {"1", 1},     {"1024", 1024}, {"1025", 1024}, {"99999999999", 1024},
               {" 8x", 8},  {"0", 1},     {"-3", 1},      {"abc", 1},     {"", 1}};
  for (const auto &c : cases) {
    YXCOMM comm = YxCommCreate(0, (std::string("MessagesPerScan=") + c.value).c_str());
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(yx::GetSettings().messagesPerScan, c.perScan) << c.value;
    YxCommDestroy(comm);
  }
  // Sets 9 first, so that the 1 below shows the create resetting the value.
  YXCOMM comm = YxCommCreate(0, "MessagesPerScan=9");
  YxCommDestroy(comm);
  comm = YxCommCreate(0, "CommDir=/x");
  EXPECT_EQ(yx::GetSettings().messagesPerScan, 1);
  YxCommDestroy(comm);
}

TEST(Config, NullConfigIsEmpty) {
  YXCOMM comm = YxCommCreate(0, nullptr);
  ASSERT_NE(comm, nullptr);
  EXPECT_STREQ(yx::GetSettings().mainCommDir, "");
  YxCommDestroy(comm);
}

// c_str() hands over the string's own buffer, so a parser that cut it in place would show here.
TEST(Config, CallersStringIsNotChanged) {
  std::string config = "CommDir=/x;MessageScanTime=5";
  const std::string before = config;
  YxCommDestroy(YxCommCreate(0, config.c_str()));
  EXPECT_EQ(config, before);
}

TEST(Config, GetConfigValueFirstMatchAndMissing) {
  EXPECT_EQ(yx::GetConfigValue("a=1;A=2", "a"), "1");
  EXPECT_EQ(yx::GetConfigValue("a=1", "b"), "");
  EXPECT_EQ(yx::GetConfigValue("a=1;b", "b"), "");
  EXPECT_EQ(yx::GetConfigValue("x=1;;;;y===2", "Y"), "2");
}

// 259 characters is the longest directory taken. At 260 the setting is left empty, because a cut
// path would name another directory.
TEST(Config, OverlongCommDirIsRefusedNotCut) {
  std::string dir(259, 'd');
  YxCommDestroy(YxCommCreate(0, ("CommDir=" + dir).c_str()));
  EXPECT_EQ(std::string(yx::GetSettings().mainCommDir), dir);
  std::string tooLong(260, 'e');
  YxCommDestroy(YxCommCreate(0, ("CommDir=" + tooLong).c_str()));
  EXPECT_STREQ(yx::GetSettings().mainCommDir, "");
}

TEST(Config, CarbonCopiesStayOnAcrossCreates) {
  EXPECT_FALSE(yx::CarbonCopiesEnabled());
  YxCommDestroy(YxCommCreate(0, "CCDir="));
  EXPECT_FALSE(yx::CarbonCopiesEnabled());
  YxCommDestroy(YxCommCreate(0, "CCDir=/tmp/cc"));
  EXPECT_TRUE(yx::CarbonCopiesEnabled());
  YxCommDestroy(YxCommCreate(0, "CommDir=/x"));
  EXPECT_TRUE(yx::CarbonCopiesEnabled());
}

// A copy adds a separator and a 12-character name, so this directory would give paths of 261
// characters.
TEST(Config, CarbonDirectoryTooLongForACopyNameIsRefused) {
  std::string dir = "/" + std::string(247, 'c');  // 248 with its separator
  YxCommDestroy(YxCommCreate(0, ("CCDir=" + dir).c_str()));
  EXPECT_FALSE(yx::CarbonCopiesEnabled());
}

}  // namespace
