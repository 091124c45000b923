// A second program for the exchange tests: a host of the shared library
// that answers (or does not answer) the requests it is sent. It ends by
// itself when it has answered `--count` requests or its `--life` is over.
//
//   async_peer --main DIR [--table NAME=PATH]... --socket NAME
//              --mode echo|parts3|parts|silent [--count N] [--life MS] [--delay MS]
//              [--scan MS] [--wake 1]
//
// --scan sets MessageScanTime (5 unless given), --wake 1 WakeOnChange=1.
// echo:   one part, code + 1, body "echo:" + the request's body
// parts3: three parts "part1", "part2", "part3", the last one final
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
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

struct Taken {
  int32_t id;
  bool mainDir;
  std::string dirName;
  int32_t code;
  std::string body;
  std::chrono::steady_clock::time_point at;
};
std::deque<Taken> taken;

void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  if (kind != CE_REQUEST) return;
  Taken t{e->requestId, e->dirName == nullptr, e->dirName ? e->dirName : "", e->code,
          std::string(static_cast<const char *>(e->data), size_t(e->length)),
          std::chrono::steady_clock::now()};
  std::printf("request id=%d dir=%s peer=%s code=%d body=%s\n", t.id,
              t.mainDir ? "(main)" : t.dirName.c_str(), e->peerName, t.code, t.body.c_str());
  std::fflush(stdout);
  taken.push_back(t);
}

// An answer of the "parts" mode under way.
struct Answering {
  Taken request;
  int parts = 0, written = 0;
  std::string responsePath;  // where the library's senders expect the answer
};

int Usage() {
  std::fprintf(stderr, "usage: async_peer --main DIR [--table NAME=PATH]... --socket NAME "
                       "--mode echo|parts3|parts|silent [--count N] [--life MS] [--delay MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mainDir, socket, mode;
  std::vector<std::pair<std::string, std::string>> tables;
  int count = 1;
  long lifeMs = 20000, delayMs = 0;
  std::string scan = "5", wake = "0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--main") mainDir = value;
    else if (key == "--socket") socket = value;
    else if (key == "--mode") mode = value;
    else if (key == "--count") count = std::atoi(value.c_str());
    else if (key == "--life") lifeMs = std::atol(value.c_str());
    else if (key == "--delay") delayMs = std::atol(value.c_str());
    else if (key == "--scan") scan = value;
    else if (key == "--wake") wake = value;
    else if (key == "--table") {
      size_t eq = value.find('=');
      if (eq == std::string::npos) return Usage();
      tables.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return Usage();
    }
  }
  if (mainDir.empty() || socket.empty() ||
      (mode != "echo" && mode != "parts3" && mode != "parts" && mode != "silent"))
    return Usage();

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
  int answered = 0;
  int rc = 0;
  while (std::chrono::steady_clock::now() < end && (mode == "silent" || answered < count)) {
    YxHostRunFor(wake == "1" ? 1 : 5);
    if (mode == "silent") {
      taken.clear();
      continue;
    }
    if (mode == "parts") {
      for (; !taken.empty(); taken.pop_front()) {
        Answering a;
        a.request = taken.front();
        a.parts = std::atoi(a.request.body.c_str());
        char name[16];
        std::snprintf(name, sizeof name, "%08d.rsp", a.request.id);
        a.responsePath = (a.request.mainDir ? mainDir : paths[a.request.dirName]) + "/" + name;
        answering.push_back(a);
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
        int32_t r = YxCommSendAnswerPart(comm, it->request.mainDir ? nullptr : it->request.dirName.c_str(),
                                         nullptr, it->request.id, uint32_t(part), body.data(),
                                         int32_t(body.size()), part >= it->parts ? 1 : 0);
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
    Taken t = taken.front();
    taken.pop_front();
    const char *dir = t.mainDir ? nullptr : t.dirName.c_str();
    if (mode == "echo") {
      std::string body = "echo:" + t.body;
      int32_t r = YxCommSendAnswer(comm, dir, "ignored", t.id, uint32_t(t.code + 1), body.data(),
                                   int32_t(body.size()));
      std::printf("answered id=%d rc=%d\n", t.id, r);
      if (r != 1) rc = 5;
    } else {
      for (int part = 1; part <= 3; ++part) {
        std::string body = "part" + std::to_string(part);
        // Each part waits (running the loop) until the requester has
        // claimed the one before.
        int32_t r = YxCommSendAnswerPart(comm, dir, nullptr, t.id, uint32_t(part), body.data(),
                                         int32_t(body.size()), part == 3 ? 1 : 0);
        std::printf("part %d id=%d rc=%d\n", part, t.id, r);
        if (r != 1) rc = 5;
      }
    }
    std::fflush(stdout);
    ++answered;
  }
  YxCommDestroy(comm);
  if (mode != "silent" && answered < count) return 3;
  return rc;
}
