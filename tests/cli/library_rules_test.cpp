// yxcomm talks to the library through its public interface only, and so
// keeps its own copies of a few of the library's rules: how a configuration
// string is read, which request id a send takes, which names and paths fit,
// which names the cleanup spares.
// Each copy is held here against the library's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "async/incoming.h"
#include "core/dirtable.h"
#include "core/settings.h"
#include "files/msgfile.h"
#include "forked.h"
#include "maintenance/maintenance.h"
#include "platform/names.h"
#include "rules/options.h"
#include "rules/protocol.h"
#include "rules/spared.h"
#include "support.h"
#include "yxcomm.h"

namespace {

TEST(CliRules, TheConfigurationIsReadAsTheLibraryReadsIt) {
  const std::vector<std::string> configs = {
      "",
      "CommDir=/a",
      "commdir=/a;CommDir=/b",
      "CommDir",
      "==CommDir==/x;;",
      "A=1;CommDir=;B=2",
      "x;CommDir=/a",
      "FirstRequestId=12abc;MessageScanTime= 5",
      "AsyncRequestTimeout=100;asyncrequesttimeout=90000",
  };
  for (const std::string &config : configs)
    for (const char *key :
         {"CommDir", "FirstRequestId", "AsyncRequestTimeout", "MessageScanTime", "B"})
      EXPECT_EQ(yxcli::ConfigValue(config, key).value_or(""),
                yx::GetConfigValue(config.c_str(), key))
          << "\"" << config << "\", " << key;
}

TEST(CliRules, NumbersAndFirstRequestIdsAreTakenAsTheLibraryTakesThem) {
  EXPECT_EQ(yxcli::kMaxFirstRequestId, yx::kMaxFirstRequestId);
  for (std::string value :
       {"1", "12abc", " 42", "\t5", "+7", "-3", "0", "99999999", "100000000", "", "abc",
        "99999999999999", "-99999999999999"}) {
    EXPECT_EQ(yxcli::ConfigNumber(value), yx::ParseDecimal(value)) << "\"" << value << "\"";
    yx::SetFirstRequestId(value);
    EXPECT_EQ(yxcli::FirstRequestIdOf("FirstRequestId=" + value), yx::GetSettings().firstRequestId)
        << "\"" << value << "\"";
  }
}

// The id yxcomm expects its first send to take is the one the library
// gives it: a blocking request withdraws by it when it is stopped.
TEST(CliRules, TheFirstSendTakesTheIdYxcommExpects) {
  for (std::string raw : {"", "FirstRequestId=4711", "FirstRequestId=12abc",
                                 "FirstRequestId=0", "FirstRequestId=junk"}) {
    yxtest::TempDir dir;
    int status = yxtest::RunForked([&] {
      yxcli::CommOptions o;
      o.mainDir = dir.path();
      o.socket = "CLIENT";
      o.rawConfig = raw;
      std::string config, error;
      if (!yxcli::BuildConfig(o, &config, &error)) return 2;
      YXCOMM comm = YxCommCreate(0, config.c_str());
      if (!comm) return 3;
      int32_t id = YxCommSendRequest(comm, nullptr, "SERVER", 1, 0, "x", 1);
      return id > 0 && id == yxcli::NextRequestId() ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "\"" << raw << "\"";
  }
}

TEST(CliRules, NamesAndLimitsAreTheLibrarys) {
  for (std::string name :
       {"", ".", "..", "...", "a", "a/b", "a\\b", "a:b", "SERVER", "a.b", " x", "a\x01"})
    EXPECT_EQ(yxcli::IsPlainName(name), yx::plat::names::HasPlainForm(name.c_str()))
        << "\"" << name << "\"";
  EXPECT_EQ(yxcli::kLibraryPathMax + 1, yx::kPathSize);
  EXPECT_EQ(yxcli::kDirNameMax + 1, yx::kDirNameSize);
  EXPECT_EQ(yxcli::kResponseNameMax + 1, sizeof(yx::IncomingRequest::responseName));
  for (int32_t id : {1, 777, 99999999, -5}) {
    char name[yx::kNameFieldSize];
    yx::FormatResponseName(name, id);
    EXPECT_EQ(yxcli::DefaultResponseName(id), name) << id;
  }
}

// What "yxcomm cleanup" lists as kept and what it deletes is what the
// library's cleanup keeps and removes.
TEST(CliRules, TheCleanupSparesWhatTheLibrarySpares) {
  for (std::string name :
       {"NOTIFY.YX", "notify.yx", "Notify.Yx", "YXKSNW", "yxksnw", "NOTIFY", "NOTIFY.YX.bak",
        "YXKSNW.", "X.SLB", "abc.slb", "A.B.SLB", ".SLB", "SLB", "a.slbx", "a.SLB.", "a.",
        "", "SERVER", "00000001.rsp"})
    EXPECT_EQ(yxcli::IsSpared(name), yx::IsSparedName(name.c_str())) << "\"" << name << "\"";
}

// What fits in the library is found by asking it: a socket name keeps its
// first kSocketNameMax bytes, and a transfer's own file fits up to
// kLocalPathMax characters of path.
TEST(CliRules, TheLibraryKeepsWhatYxcommCountsOn) {
  yxtest::TempDir base;
  const std::string dir = yxtest::DirOfLength(base / "d", 200);
  int status = yxtest::RunForked([&] {
    YXCOMM comm = YxCommCreate(0, ("CommDir=" + dir).c_str());
    if (!comm || !YxCommCreateSocket(comm, 1, "ABCDEFGHIJ", nullptr)) return 2;
    char kept[32] = {};
    YxCommGetSocketName(comm, kept, sizeof kept);
    if (std::strlen(kept) != yxcli::kSocketNameMax) return 3;
    auto send = [&](size_t path) {
      std::string body = std::string("remote") + '\0' + std::string(path - dir.size() - 1, 'f');
      body.push_back('\0');
      return YxCommSendRequest(comm, nullptr, "SERVER", 0, RC_FILE_SEND, body.data(),
                               static_cast<int32_t>(body.size()));
    };
    if (send(yxcli::kLocalPathMax + 1) != 0) return 4;
    if (send(yxcli::kLocalPathMax) <= 0) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
