// One host of the exchanges between a Linux and a Windows host: the same
// program is built against libyxcomm32.so and against YXCOMM32.DLL, and two
// of them, one of each, talk through one directory.
//
//   yxpeer serve DIR SOCKET STOPFILE   answers until STOPFILE exists
//   yxpeer ask   DIR SOCKET PEER one|three|fetch|many
//   yxpeer check DIR COUNT READY GO    makes READY, waits for GO, then probes
//                                      DIR COUNT times; exits 0 when all passed
//
// Settings, on the command line or as YXPEER_<NAME> in the environment:
// scan (ms, default 20) sets MessageScanTime and BlockingMessageScanTime,
// wake=1 WakeOnChange=1, timeout (ms) AsyncRequestTimeout (default 60000),
// first-id FirstRequestId, blocking-timeout BlockingRequestTimeout (default
// 60000). With inplace=1 the server writes its one-part
// answers by hand, as a peer may that follows the answering procedure as
// written: the file created under its final name, and its bytes written
// into it 50 ms later. "many" sends `count` (default 200) one-part requests
// one after another and prints their round trips (median, p99, per second);
// it also prints the time from its first send to the first answer. With
// blocking=1 "many" sends each through the blocking request instead. The
// server makes the file `ready` names, if any, once its socket is open (its
// output reaches the caller only at its end).
//
// The server answers code 3 in three parts ("part1-" ... "part3-" and the
// body), a file fetch (code 1) with status 0 and the content of the named
// file of DIR, and every other code with one part "echo:" and the body.
// A requester exits 0 when its answer came whole and right; the fetched
// file's content is for the caller to compare.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "yxcomm_host.h"

namespace peer {

namespace {

constexpr uint32_t kDeadlineMs = 90000;

struct Part {
  int32_t code;
  std::string body;
  uint32_t lastPart;
};

std::deque<Request> g_requests;
std::vector<Part> g_parts;
std::vector<std::string> g_errors;

void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  const char *data = static_cast<const char *>(e->data);
  const std::string body = data != nullptr && e->length > 0 ? std::string(data, size_t(e->length)) : "";
  switch (kind) {
    case CE_REQUEST:
      g_requests.push_back(RequestOf(e));
      break;
    case CE_RESPONSE:
      g_parts.push_back({e->code, body, e->lastPart});
      break;
    case CE_ERROR:
      g_errors.push_back(body);
      break;
    default:
      break;
  }
}

YXCOMM Open(const Args &a) {
  const std::string dir = a.Text("dir"), socket = a.Text("socket");
  const std::string scan = a.Text("scan", "20");
  const std::string config = "CommDir=" + dir + ";MessageScanTime=" + scan +
                             ";AsyncRequestTimeout=" + a.Text("timeout", "60000") +
                             ";BlockingMessageScanTime=" + scan +
                             ";BlockingRequestTimeout=" + a.Text("blocking-timeout", "60000") +
                             ";WakeOnChange=" + a.Text("wake", "0") +
                             ";FirstRequestId=" + a.Text("first-id", "");
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (comm == nullptr || YxCommCreateSocket(comm, 42, socket.c_str(), OnEvent) != 1) {
    std::fprintf(stderr, "yxpeer: cannot open socket %s in %s\n", socket.c_str(), dir.c_str());
    return nullptr;
  }
  return comm;
}

// The loop's slice while a host waits: short where a change wakes it.
uint32_t Slice(const Args &a) { return a.Text("wake", "0") == "1" ? 1 : 20; }

bool FileExists(const std::string &path) { return std::ifstream(path).good(); }

std::string Content(const std::string &path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = in.good();
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void AnswerOne(YXCOMM comm, const std::string &dirPath, bool inPlace, const Request &r) {
  const char *dir = r.Dir();
  if (r.code == 1) {  // a file fetch: the remote name and its zero byte
    const std::string name = r.body.substr(0, r.body.find('\0'));
    bool ok = false;
    const std::string content = Content(dirPath + "/" + name, &ok);
    if (ok && !content.empty())
      YxCommSendAnswer(comm, dir, r.peerName.c_str(), r.id, 0, content.data(), int32_t(content.size()));
    else
      YxCommSendAnswer(comm, dir, r.peerName.c_str(), r.id, 5, "-", 1);  // no such file
  } else if (r.code == 3) {
    for (int i = 1; i <= 3; ++i) {
      const std::string part = "part" + std::to_string(i) + "-" + r.body;
      YxCommSendAnswerPart(comm, dir, r.peerName.c_str(), r.id, 3, part.data(), int32_t(part.size()),
                           i == 3);
    }
  } else if (r.mainDir && inPlace) {
    const std::string echo = "echo:" + r.body;
    char name[16];
    std::snprintf(name, sizeof name, "%08ld.rsp", long(r.id));
    std::FILE *f = std::fopen((dirPath + "/" + name).c_str(), "wb");
    if (f == nullptr) return;
    std::fflush(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned char header[24] = {};
    for (int i = 0; i < 4; ++i) header[i] = uint8_t(uint32_t(r.id) >> (8 * i));
    header[4] = header[5] = 0xFF;
    std::memcpy(header + 6, "SERVER", 6);
    header[22] = uint8_t(r.code);
    header[23] = uint8_t(r.code >> 8);
    std::fwrite(header, 1, sizeof header, f);
    std::fwrite(echo.data(), 1, echo.size(), f);
    std::fclose(f);
  } else {
    const std::string echo = "echo:" + r.body;
    YxCommSendAnswer(comm, dir, r.peerName.c_str(), r.id, uint32_t(r.code), echo.data(),
                     int32_t(echo.size()));
  }
}

bool WaitForLastPart(const Args &a) {
  const uint32_t start = YxHostTickCount();
  for (;;) {
    if (!g_parts.empty() && g_parts.back().lastPart != 0) return true;
    if (!g_errors.empty() || YxHostTickCount() - start > kDeadlineMs) return false;
    YxHostRunFor(Slice(a));
  }
}

}  // namespace

int CrossServe(const Args &a) {
  YXCOMM comm = Open(a);
  if (comm == nullptr) return 2;
  const std::string dirPath = a.Text("dir"), stopFile = a.Text("stopfile");
  const bool inPlace = a.Text("inplace", "0") == "1";
  int served = 0;
  const std::string ready = a.Text("ready");
  if (!ready.empty()) std::ofstream(ready) << "ready";
  const uint32_t start = YxHostTickCount();
  while (!FileExists(stopFile)) {
    if (YxHostTickCount() - start > kDeadlineMs) {
      std::fprintf(stderr, "yxpeer: no stop file after %u ms\n", kDeadlineMs);
      return 3;
    }
    YxHostRunFor(Slice(a));
    while (!g_requests.empty()) {
      const Request r = g_requests.front();
      g_requests.pop_front();
      AnswerOne(comm, dirPath, inPlace, r);
      ++served;
    }
  }
  std::printf("yxpeer: served %d\n", served);
  YxCommDestroy(comm);
  return 0;
}

int CrossAsk(const Args &a) {
  YXCOMM comm = Open(a);
  if (comm == nullptr) return 2;
  const std::string peer = a.Text("peer"), what = a.Text("what");
  const std::string mine = "from " + a.Text("socket");
  if (what == "one" || what == "three") {
    const uint32_t kind = what == "one" ? 7 : 3;
    if (YxCommSendRequest(comm, nullptr, peer.c_str(), 1, kind, mine.data(), int32_t(mine.size())) < 1) {
      std::fprintf(stderr, "yxpeer: send failed\n");
      return 4;
    }
    if (!WaitForLastPart(a)) {
      std::fprintf(stderr, "yxpeer: no whole answer (%zu parts, error %s)\n", g_parts.size(),
                   g_errors.empty() ? "none" : g_errors.front().c_str());
      return 5;
    }
    std::vector<std::string> expected;
    if (what == "one") expected = {"echo:" + mine};
    else expected = {"part1-" + mine, "part2-" + mine, "part3-" + mine};
    bool right = g_parts.size() == expected.size();
    for (size_t i = 0; right && i < expected.size(); ++i)
      right = g_parts[i].body == expected[i] && g_parts[i].code == int32_t(kind) &&
              (g_parts[i].lastPart != 0) == (i + 1 == expected.size());
    if (!right) {
      for (const Part &p : g_parts)
        std::fprintf(stderr, "yxpeer: part code %d last %u body '%s'\n", p.code, p.lastPart,
                     p.body.c_str());
      return 6;
    }
  } else if (what == "many") {
    using Clock = std::chrono::steady_clock;
    const int count = int(a.Number("count", 200));
    const bool blocking = a.Text("blocking", "0") == "1";
    std::vector<double> us;
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
      g_parts.clear();
      const auto t0 = Clock::now();
      if (blocking) {
        static char answer[256];
        int32_t length = -1;
        const int32_t result =
            YxCommSendRequestBlocking(comm, nullptr, nullptr, peer.c_str(), 1, 7, mine.data(),
                                      int32_t(mine.size()), answer, int32_t(sizeof answer) - 1,
                                      &length);
        if (result != 1 || std::string(answer + 2, size_t(std::max(length - 2, 0))) != "echo:" + mine) {
          std::fprintf(stderr, "yxpeer: request %d of %d: blocking result %d, length %d, error %s\n",
                       i + 1, count, result, length,
                       g_errors.empty() ? "none" : g_errors.front().c_str());
          return 5;
        }
      } else {
        if (YxCommSendRequest(comm, nullptr, peer.c_str(), 1, 7, mine.data(), int32_t(mine.size())) < 1)
          return 4;
        if (!WaitForLastPart(a)) {
          std::fprintf(stderr, "yxpeer: request %d of %d: no answer (%zu parts, error %s)\n", i + 1,
                       count, g_parts.size(), g_errors.empty() ? "none" : g_errors.front().c_str());
          return 5;
        }
        if (g_parts.size() != 1 || g_parts[0].body != "echo:" + mine) {
          std::fprintf(stderr, "yxpeer: request %d of %d: %zu parts, the first '%s'\n", i + 1, count,
                       g_parts.size(), g_parts[0].body.c_str());
          return 6;
        }
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (i == 0) std::printf("yxpeer: first answer after %.0f ms\n", us[0] / 1000);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(us.begin(), us.end());
    std::printf("RESULT cross.latency%s n=%d median_us=%.1f p99_us=%.1f per_s=%.1f\n",
                blocking ? ".blocking" : "", count,
                us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)],
                double(count) / seconds);
  } else if (what == "fetch") {
    static const char names[] = "served.bin\0fetched.bin";
    // Room for the whole file: a fetch checks the content against it too.
    static char buffer[8192];
    int32_t length = -1;
    const int32_t result =
        YxCommSendRequestBlocking(comm, nullptr, nullptr, peer.c_str(), 0, RC_FILE_FETCH, names,
                                  int32_t(sizeof names), buffer, int32_t(sizeof buffer) - 1, &length);
    if (result != 1 || length != 2 || buffer[0] != 0 || buffer[1] != 0) {
      std::fprintf(stderr, "yxpeer: fetch result %d length %d status %02x%02x\n", result, length,
                   unsigned(uint8_t(buffer[1])), unsigned(uint8_t(buffer[0])));
      return 7;
    }
  } else {
    return 64;
  }
  std::printf("yxpeer: %s answered\n", what.c_str());
  YxCommDestroy(comm);
  return 0;
}

int CrossCheck(const Args &a) {
  const std::string config = "CommDir=" + a.Text("dir");
  const long count = a.Number("count", 0);
  const std::string go = a.Text("go");
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (comm == nullptr) return 2;
  std::ofstream(a.Text("ready")).put('r');
  const uint32_t start = YxHostTickCount();
  while (!FileExists(go))
    if (YxHostTickCount() - start > kDeadlineMs) return 3;
  long failed = 0;
  for (long i = 0; i < count; ++i) failed += YxCommCheck(comm) == 1 ? 0 : 1;
  std::printf("yxpeer: %ld of %ld probes failed\n", failed, count);
  YxCommDestroy(comm);
  return failed == 0 ? 0 : 8;
}

}  // namespace peer
