// The answering hosts of the exchange tests: echo, parts3, parts and
// silent. Each ends by itself when it has answered --count requests (1
// unless given), when its --life (ms, 20000 unless given) is over, or when
// the file --stop names exists.
//
//   yxpeer MODE --main DIR [--table NAME=PATH]... --socket NAME [--count N]
//               [--life MS] [--delay MS] [--scan MS] [--wake 1] [--stop PATH]
//
// --scan sets MessageScanTime (5 unless given), --wake 1 WakeOnChange=1,
// --delay holds each echo or parts3 answer that long after its request was
// taken.
// echo:   one part, code + 1, body "echo:" + the request's body
// parts3: three parts "part1", "part2", "part3", codes 1 to 3, the last one
//         final; each waits (running the loop) until the one before was claimed
// parts:  as many parts as the request's body says (its number), part k with
//         code k and body "part<k>"; every answer goes on at once, each part
//         written as soon as the one before has been claimed
// silent: takes requests in and never answers
//
// Prints "ready" once its socket is open, then one line per request taken
// and per answer written, for the test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "peer.h"
#include "yxcomm_host.h"

namespace peer {

namespace {

enum class Answers { kEcho, kPartsThree, kPartsCounted, kSilent };

struct Taken {
  Request request;
  std::chrono::steady_clock::time_point at;
};
std::deque<Taken> taken;

void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  if (kind != CE_REQUEST) return;
  Taken t{RequestOf(e), std::chrono::steady_clock::now()};
  std::printf("request id=%d dir=%s peer=%s code=%d body=%s\n", t.request.id,
              t.request.mainDir ? "(main)" : t.request.dirName.c_str(), t.request.peerName.c_str(),
              t.request.code, t.request.body.c_str());
  std::fflush(stdout);
  taken.push_back(t);
}

// An answer of the "parts" mode under way.
struct Answering {
  Request request;
  int parts = 0, written = 0;
  std::string responsePath;  // where the library's senders expect the answer
};

bool Stopped(const std::string &stopFile) {
  std::error_code ec;
  return !stopFile.empty() && std::filesystem::exists(stopFile, ec);
}

int Host(const Args &a, Answers mode) {
  const std::string mainDir = a.Text("main"), socket = a.Text("socket"), stopFile = a.Text("stop");
  std::vector<std::pair<std::string, std::string>> tables;
  for (const std::string &t : a.All("table")) {
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "yxpeer: --table takes NAME=PATH, not %s\n", t.c_str());
      return 2;
    }
    tables.emplace_back(t.substr(0, eq), t.substr(eq + 1));
  }
  if (mainDir.empty() || socket.empty()) {
    std::fprintf(stderr, "yxpeer: --main and --socket are needed\n");
    return 2;
  }
  const long count = a.Number("count", 1), lifeMs = a.Number("life", 20000), delayMs = a.Number("delay", 0);
  const std::string scan = a.Text("scan", "5"), wake = a.Text("wake", "0");

  std::string config = "CommDir=" + mainDir + ";AsyncRequestTimeout=60000;MessageScanTime=" + scan +
                       ";WakeOnChange=" + wake;
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (!comm) return 4;
  for (auto &t : tables)
    if (!YxCommAddCommDir(comm, t.first.c_str(), t.second.c_str())) return 4;
  if (!YxCommCreateSocket(comm, 2, socket.c_str(), OnEvent)) return 4;
  std::printf("ready\n");
  std::fflush(stdout);

  std::map<std::string, std::string> paths(tables.begin(), tables.end());
  std::deque<Answering> answering;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifeMs);
  long answered = 0;
  int rc = 0;
  while (std::chrono::steady_clock::now() < end && !Stopped(stopFile) &&
         (mode == Answers::kSilent || answered < count)) {
    YxHostRunFor(wake == "1" ? 1 : 5);
    if (mode == Answers::kSilent) {
      taken.clear();
      continue;
    }
    if (mode == Answers::kPartsCounted) {
      for (; !taken.empty(); taken.pop_front()) {
        Answering w;
        w.request = taken.front().request;
        w.parts = std::atoi(w.request.body.c_str());
        char name[16];
        std::snprintf(name, sizeof name, "%08d.rsp", w.request.id);
        w.responsePath = (w.request.mainDir ? mainDir : paths[w.request.dirName]) + "/" + name;
        answering.push_back(w);
      }
      for (auto it = answering.begin(); it != answering.end();) {
        // The name is free once the requester has claimed the part before.
        std::error_code ec;
        if (std::filesystem::exists(it->responsePath, ec) || ec) {
          ++it;
          continue;
        }
        const int part = ++it->written;
        std::string body = "part" + std::to_string(part);
        int32_t r = YxCommSendAnswerPart(comm, it->request.Dir(), nullptr, it->request.id,
                                         uint32_t(part), body.data(), int32_t(body.size()),
                                         part >= it->parts ? 1 : 0);
        std::printf("part %d id=%d rc=%d\n", part, it->request.id, r);
        std::fflush(stdout);
        if (r != 1) rc = 5;
        if (part < it->parts && r == 1) {
          ++it;
          continue;
        }
        ++answered;
        it = answering.erase(it);
      }
      continue;
    }
    if (taken.empty() ||
        std::chrono::steady_clock::now() - taken.front().at < std::chrono::milliseconds(delayMs))
      continue;
    const Request t = taken.front().request;
    taken.pop_front();
    if (mode == Answers::kEcho) {
      std::string body = "echo:" + t.body;
      int32_t r = YxCommSendAnswer(comm, t.Dir(), "ignored", t.id, uint32_t(t.code + 1), body.data(),
                                   int32_t(body.size()));
      std::printf("answered id=%d rc=%d\n", t.id, r);
      if (r != 1) rc = 5;
    } else {
      for (int part = 1; part <= 3; ++part) {
        std::string body = "part" + std::to_string(part);
        // Each part waits (running the loop) until the requester has
        // claimed the one before.
        int32_t r = YxCommSendAnswerPart(comm, t.Dir(), nullptr, t.id, uint32_t(part), body.data(),
                                         int32_t(body.size()), part == 3 ? 1 : 0);
        std::printf("part %d id=%d rc=%d\n", part, t.id, r);
        if (r != 1) rc = 5;
      }
    }
    std::fflush(stdout);
    ++answered;
  }
  YxCommDestroy(comm);
  if (mode != Answers::kSilent && answered < count) return 3;
  return rc;
}

}  // namespace

int Echo(const Args &a) { return Host(a, Answers::kEcho); }
int PartsThree(const Args &a) { return Host(a, Answers::kPartsThree); }
int PartsCounted(const Args &a) { return Host(a, Answers::kPartsCounted); }
int Silent(const Args &a) { return Host(a, Answers::kSilent); }

}  // namespace peer
