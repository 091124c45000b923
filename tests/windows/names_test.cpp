// Names through YXCOMM32.DLL: directories whose paths come close to the
// 259 characters of a Windows path, and names that Windows takes for a
// device rather than a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"
#include "yxcomm.h"

namespace {

struct Seen {
  int32_t kind;
  int32_t requestId;
  std::string data;
  uint32_t lastPart;
};
std::vector<Seen> g_seen;

void YXAPI Record(int32_t kind, const CommEvent *e) {
  if (kind == CE_IDLE) return;
  std::string data;
  if (e->data && e->length > 0) data.assign(static_cast<const char *>(e->data), size_t(e->length));
  g_seen.push_back({kind, e->requestId, data, e->lastPart});
}

size_t Count(int32_t kind) {
  size_t n = 0;
  for (const Seen &s : g_seen) n += s.kind == kind;
  return n;
}

const Seen *Last(int32_t kind) {
  for (auto it = g_seen.rbegin(); it != g_seen.rend(); ++it)
    if (it->kind == kind) return &*it;
  return nullptr;
}

YXCOMM Open(const std::string &dir, const char *socket) {
  g_seen.clear();
  const std::string config = "CommDir=" + dir + ";MessageScanTime=1;AsyncRequestTimeout=20000";
  YXCOMM h = YxCommCreate(0, config.c_str());
  if (h && YxCommCreateSocket(h, 1, socket, Record) != 1) {
    YxCommDestroy(h);
    return nullptr;
  }
  return h;
}

// A directory below `base` whose Windows path is exactly `length` characters.
std::string DirOfLength(const std::string &base, size_t length) {
  std::filesystem::create_directories(base);
  std::string path = base;
  while (path.size() < length) {
    const size_t left = length - path.size() - 1;
    const size_t part = left > 200 ? (left - 200 < 2 ? 150 : 200) : left;
    path += "\\" + std::string(part, 'd');
    std::filesystem::create_directory(path);
  }
  return path;
}

// The communicator answers its own request: the send, the intake, the
// answer and the claim all write or rename in the long directory.
TEST(LongDirectory, AnExchangeWhereEveryNameFits) {
  yxtest::TempDir tmp;
  for (size_t length : {236, 240, 246}) {
    const std::string dir = DirOfLength(tmp / std::to_string(length), length);
    ASSERT_EQ(dir.size(), length);
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    YXCOMM h = Open(dir, "ME");
    ASSERT_NE(h, nullptr);
    const int32_t id = YxCommSendRequest(h, nullptr, "ME", 1, 5, "long", 4);
    ASSERT_GT(id, 0) << length;
    ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000)) << length;
    EXPECT_EQ(YxCommSendAnswer(h, nullptr, "ME", id, 7, "answer", 6), 1) << length;
    ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_RESPONSE) == 1; }, 5000)) << length;
    EXPECT_EQ(Last(CE_RESPONSE)->data, "answer");
    EXPECT_EQ(Last(CE_RESPONSE)->requestId, id);
    EXPECT_TRUE(yxtest::ListDir(dir).empty()) << length;
    YxCommDestroy(h);
  }
}

// Beyond 246 characters no response name fits, but a request to a socket
// of six characters does, up to 252.
TEST(LongDirectory, RequestsFitUpTo252Characters) {
  yxtest::TempDir tmp;
  for (size_t length : {247, 252}) {
    const std::string dir = DirOfLength(tmp / std::to_string(length), length);
    ASSERT_EQ(dir.size(), length);
    YXCOMM h = Open(dir, "SOCKT6");
    ASSERT_NE(h, nullptr);
    const int32_t id = YxCommSendRequest(h, nullptr, "SOCKT6", 1, 5, "q", 1);
    ASSERT_GT(id, 0) << length;
    ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000)) << length;
    EXPECT_EQ(Last(CE_REQUEST)->requestId, id);
    EXPECT_EQ(Last(CE_REQUEST)->data, "q");
    YxCommCancelAllRequests(h, "SOCKT6");
    YxCommDestroy(h);
  }
}

std::vector<uint8_t> RequestBytes(int32_t id, const std::string &responseName,
                                  const std::string &sender, const std::string &body) {
  std::vector<uint8_t> out(38 + body.size(), 0);
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(uint32_t(id) >> (8 * i));
  std::memcpy(out.data() + 4, responseName.data(), std::min<size_t>(responseName.size(), 16));
  std::memcpy(out.data() + 20, sender.data(), std::min<size_t>(sender.size(), 16));
  out[36] = 5;
  std::memcpy(out.data() + 38, body.data(), body.size());
  return out;
}

// A device name, in any case and with any extension, is never a socket's
// name, a target or a transferred file's name, and a peer's response name
// of that kind is never answered: the answer would go to the console or a
// port, or vanish into NUL and be reported as sent.
TEST(DeviceNames, AreNeverOpenedAsFiles) {
  yxtest::TempDir dir;
  const std::string config = "CommDir=" + dir.path() + ";MessageScanTime=1";
  YXCOMM h = YxCommCreate(0, config.c_str());
  ASSERT_NE(h, nullptr);
  for (const char *name : {"CON", "nul", "Aux.x", "COM1", "lpt9"})
    EXPECT_EQ(YxCommCreateSocket(h, 1, name, Record), 0) << name;
  ASSERT_EQ(YxCommCreateSocket(h, 1, "ME", Record), 1);
  g_seen.clear();

  for (const char *target : {"NUL", "con", "Prn.rsp", "COM3", "LPT1.txt", "AUX "})
    EXPECT_EQ(YxCommSendRequest(h, nullptr, target, 1, 5, "q", 1), 0) << target;
  const std::string fetchToConsole = std::string("remote.txt") + '\0' + "CON" + '\0';
  EXPECT_EQ(YxCommSendRequest(h, nullptr, "PEER", 0, RC_FILE_FETCH, fetchToConsole.data(), 0), 0);
  const std::string sendFromNul = std::string("remote.txt") + '\0' + "nul.txt" + '\0';
  EXPECT_EQ(YxCommSendRequest(h, nullptr, "PEER", 0, RC_FILE_SEND, sendFromNul.data(), 0), 0);
  EXPECT_TRUE(yxtest::ListDir(dir.path()).empty());

  int32_t id = 100;
  for (const char *response : {"CON", "nul.rsp", "Com1", "prn.txt", "0000105.rsp.", "conout$"}) {
    ++id;
    yxtest::WriteBytes(dir / "ME", RequestBytes(id, response, "PEER", "q"));
    ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000)) << response;
    EXPECT_EQ(Last(CE_REQUEST)->requestId, id);
    EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", id, 7, "answer", 6), 0) << response;
    EXPECT_TRUE(yxtest::ListDir(dir.path()).empty()) << response;
    g_seen.clear();
  }
  // A plain response name is answered as ever.
  yxtest::WriteBytes(dir / "ME", RequestBytes(200, "00000200.rsp", "PEER", "q"));
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  EXPECT_EQ(YxCommSendAnswer(h, nullptr, "PEER", 200, 7, "answer", 6), 1);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"00000200.rsp"});
  YxCommDestroy(h);
}

}  // namespace
