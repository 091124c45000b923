// One host of the exchanges between a Linux and a Windows host: the same
// program is built against libyxcomm32.so and against YXCOMM32.DLL, and two
// of them, one of each, talk through one directory.
//
//   xpeer serve   DIR SOCKET STOPFILE        answers until STOPFILE exists
//   xpeer request DIR SOCKET PEER one|three|fetch|many
//   xpeer check   DIR COUNT READY GO  makes READY, waits for GO, then probes
//                                     DIR COUNT times; exits 0 when all passed
//
// XPEER_SCAN (ms, default 20) sets MessageScanTime and BlockingMessageScanTime,
// XPEER_WAKE=1 sets WakeOnChange=1, XPEER_TIMEOUT (ms) AsyncRequestTimeout
// (default 60000), XPEER_FIRST_ID FirstRequestId. With XPEER_INPLACE=1 the server writes its one-part
// answers by hand, as a peer may that follows the answering procedure as
// written: the file created under its final name, and its bytes written
// into it 50 ms later. "many" sends XPEER_COUNT (default 200)
// one-part requests one after another and prints their round trips
// (median, p99, per second); it also prints the time from its first send to
// the first answer. With XPEER_BLOCKING=1 "many" sends each through the
// blocking request instead. The server makes the file XPEER_READY names, if any,
// once its socket is open (its output reaches the caller only at its end).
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

#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

constexpr uint32_t kDeadlineMs = 90000;

struct Request {
  bool mainDir;
  std::string dirName, peer;
  int32_t id;
  int32_t code;
  std::string body;
};

struct Part {
  int32_t code;
  std::string body;
  uint32_t lastPart;
};

std::deque<Request> g_requests;
std::vector<Part> g_parts;
std::vector<std::string> g_errors;
std::string g_dir;

void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  const char *data = static_cast<const char *>(e->data);
  const std::string body = data != nullptr && e->length > 0 ? std::string(data, size_t(e->length)) : "";
  switch (kind) {
    case CE_REQUEST:
      g_requests.push_back({e->dirName == nullptr, e->dirName ? e->dirName : "",
                            e->peerName ? e->peerName : "", e->requestId, e->code, body});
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

std::string Env(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

YXCOMM Open(const std::string &dir, const char *socket) {
  const std::string scan = Env("XPEER_SCAN", "20");
  const std::string config = "CommDir=" + dir + ";MessageScanTime=" + scan +
                             ";AsyncRequestTimeout=" + Env("XPEER_TIMEOUT", "60000") +
                             ";BlockingMessageScanTime=" + scan +
                             ";BlockingRequestTimeout=60000;WakeOnChange=" + Env("XPEER_WAKE", "0") +
                             ";FirstRequestId=" + Env("XPEER_FIRST_ID", "");
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (comm == nullptr || YxCommCreateSocket(comm, 42, socket, OnEvent) != 1) {
    std::fprintf(stderr, "xpeer: cannot open socket %s in %s\n", socket, dir.c_str());
    return nullptr;
  }
  return comm;
}

bool FileExists(const std::string &path) { return std::ifstream(path).good(); }

std::string Content(const std::string &path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = in.good();
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void AnswerOne(YXCOMM comm, const Request &r) {
  const char *dir = r.mainDir ? nullptr : r.dirName.c_str();
  if (r.code == 1) {  // a file fetch: the remote name and its zero byte
    const std::string name = r.body.substr(0, r.body.find('\0'));
    bool ok = false;
    const std::string content = Content(g_dir + "/" + name, &ok);
    if (ok && !content.empty())
      YxCommSendAnswer(comm, dir, r.peer.c_str(), r.id, 0, content.data(), int32_t(content.size()));
    else
      YxCommSendAnswer(comm, dir, r.peer.c_str(), r.id, 5, "-", 1);  // no such file
  } else if (r.code == 3) {
    for (int i = 1; i <= 3; ++i) {
      const std::string part = "part" + std::to_string(i) + "-" + r.body;
      YxCommSendAnswerPart(comm, dir, r.peer.c_str(), r.id, 3, part.data(), int32_t(part.size()),
                           i == 3);
    }
  } else if (r.mainDir && Env("XPEER_INPLACE", "0") == "1") {
    const std::string echo = "echo:" + r.body;
    char name[16];
    std::snprintf(name, sizeof name, "%08ld.rsp", long(r.id));
    std::FILE *f = std::fopen((g_dir + "/" + name).c_str(), "wb");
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
    YxCommSendAnswer(comm, dir, r.peer.c_str(), r.id, uint32_t(r.code), echo.data(),
                     int32_t(echo.size()));
  }
}

int Serve(const std::string &dir, const char *socket, const std::string &stopFile) {
  YXCOMM comm = Open(dir, socket);
  if (comm == nullptr) return 2;
  int served = 0;
  const std::string ready = Env("XPEER_READY", "");
  if (!ready.empty()) std::ofstream(ready) << "ready";
  const uint32_t start = YxHostTickCount();
  while (!FileExists(stopFile)) {
    if (YxHostTickCount() - start > kDeadlineMs) {
      std::fprintf(stderr, "xpeer: no stop file after %u ms\n", kDeadlineMs);
      return 3;
    }
    YxHostRunFor(Env("XPEER_WAKE", "0") == "1" ? 1 : 20);
    while (!g_requests.empty()) {
      const Request r = g_requests.front();
      g_requests.pop_front();
      AnswerOne(comm, r);
      ++served;
    }
  }
  std::printf("xpeer: served %d\n", served);
  YxCommDestroy(comm);
  return 0;
}

bool WaitForLastPart() {
  const uint32_t start = YxHostTickCount();
  for (;;) {
    if (!g_parts.empty() && g_parts.back().lastPart != 0) return true;
    if (!g_errors.empty() || YxHostTickCount() - start > kDeadlineMs) return false;
    YxHostRunFor(Env("XPEER_WAKE", "0") == "1" ? 1 : 20);
  }
}

int RunRequest(const std::string &dir, const char *socket, const char *peer, const std::string &what) {
  YXCOMM comm = Open(dir, socket);
  if (comm == nullptr) return 2;
  const std::string mine = std::string("from ") + socket;
  if (what == "one" || what == "three") {
    const uint32_t kind = what == "one" ? 7 : 3;
    if (YxCommSendRequest(comm, nullptr, peer, 1, kind, mine.data(), int32_t(mine.size())) < 1) {
      std::fprintf(stderr, "xpeer: send failed\n");
      return 4;
    }
    if (!WaitForLastPart()) {
      std::fprintf(stderr, "xpeer: no whole answer (%zu parts, error %s)\n", g_parts.size(),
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
        std::fprintf(stderr, "xpeer: part code %d last %u body '%s'\n", p.code, p.lastPart,
                     p.body.c_str());
      return 6;
    }
  } else if (what == "many") {
    using Clock = std::chrono::steady_clock;
    const int count = std::atoi(Env("XPEER_COUNT", "200").c_str());
    const bool blocking = Env("XPEER_BLOCKING", "0") == "1";
    std::vector<double> us;
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
      g_parts.clear();
      const auto t0 = Clock::now();
      if (blocking) {
        static char answer[256];
        int32_t length = -1;
        if (YxCommSendRequestBlocking(comm, nullptr, nullptr, peer, 1, 7, mine.data(),
                                      int32_t(mine.size()), answer, int32_t(sizeof answer) - 1,
                                      &length) != 1 ||
            std::string(answer + 2, size_t(std::max(length - 2, 0))) != "echo:" + mine)
          return 5;
      } else {
        if (YxCommSendRequest(comm, nullptr, peer, 1, 7, mine.data(), int32_t(mine.size())) < 1)
          return 4;
        if (!WaitForLastPart()) {
          std::fprintf(stderr, "xpeer: request %d of %d: no answer (%zu parts, error %s)\n", i + 1,
                       count, g_parts.size(), g_errors.empty() ? "none" : g_errors.front().c_str());
          return 5;
        }
        if (g_parts.size() != 1 || g_parts[0].body != "echo:" + mine) {
          std::fprintf(stderr, "xpeer: request %d of %d: %zu parts, the first '%s'\n", i + 1, count,
                       g_parts.size(), g_parts[0].body.c_str());
          return 6;
        }
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (i == 0) std::printf("xpeer: first answer after %.0f ms\n", us[0] / 1000);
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
        YxCommSendRequestBlocking(comm, nullptr, nullptr, peer, 0, RC_FILE_FETCH, names,
                                  int32_t(sizeof names), buffer, int32_t(sizeof buffer) - 1, &length);
    if (result != 1 || length != 2 || buffer[0] != 0 || buffer[1] != 0) {
      std::fprintf(stderr, "xpeer: fetch result %d length %d status %02x%02x\n", result, length,
                   unsigned(uint8_t(buffer[1])), unsigned(uint8_t(buffer[0])));
      return 7;
    }
  } else {
    return 64;
  }
  std::printf("xpeer: %s answered\n", what.c_str());
  YxCommDestroy(comm);
  return 0;
}

}  // namespace

int Check(const std::string &dir, int count, const std::string &ready, const std::string &go) {
  const std::string config = "CommDir=" + dir;
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (comm == nullptr) return 2;
  std::ofstream(ready).put('r');
  const uint32_t start = YxHostTickCount();
  while (!FileExists(go))
    if (YxHostTickCount() - start > kDeadlineMs) return 3;
  int failed = 0;
  for (int i = 0; i < count; ++i) failed += YxCommCheck(comm) == 1 ? 0 : 1;
  std::printf("xpeer: %d of %d probes failed\n", failed, count);
  YxCommDestroy(comm);
  return failed == 0 ? 0 : 8;
}

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], "check") == 0)
    return Check(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  if (argc == 5 && std::strcmp(argv[1], "serve") == 0) {
    g_dir = argv[2];
    return Serve(argv[2], argv[3], argv[4]);
  }
  if (argc == 6 && std::strcmp(argv[1], "request") == 0) {
    g_dir = argv[2];
    return RunRequest(argv[2], argv[3], argv[4], argv[5]);
  }
  std::fprintf(stderr, "usage: xpeer serve DIR SOCKET STOPFILE | request DIR SOCKET PEER one|three|fetch\n");
  return 64;
}
