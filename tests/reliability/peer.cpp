// A host over the public API alone, as a second workstation would run it.
//
//   rel_peer answer  DIR SOCKET PARTS COUNT MAXMS [STALL]
//     Answers every request in PARTS parts (body: the request's body, then
//     "|<part>"), COUNT requests (0: until MAXMS). With STALL, stops after
//     that many parts of the first answer, prints "STALLED" and waits to be
//     killed. The totals count requests taken in twice (dup).
//   rel_peer request DIR SOCKET TARGET COUNT MAXMS TAG [WINDOW] [BODYSIZE]
//     Sends COUNT requests to TARGET, at most WINDOW in flight, and reports
//     every part and error.
//
// Environment: REL_SCAN (MessageScanTime, ms, default 1), REL_WAKE
// (WakeOnChange), REL_TIMEOUT (AsyncRequestTimeout, ms), REL_START_AT (wall
// clock ms to start sending at), REL_RSS_AT (comma list of counts at which
// the resident memory is printed), REL_QUIET (no line per event, only the
// totals), REL_ID_SKIP (request ids used up before
// the first real send, so that processes differ in their ids), REL_FIRST_ID
// (FirstRequestId). Every line is flushed at once, so a test
// that kills the peer still has what it printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

YXCOMM handle = nullptr;
const bool quiet = std::getenv("REL_QUIET") != nullptr;

struct Incoming {
  std::string dirName;
  int32_t id;
  std::string body;
};
std::deque<Incoming> incoming;
// Request bodies taken in so far: each is unique, so a second one is a
// request taken in twice.
std::set<std::string> seenRequests;
long duplicates = 0;

struct Outgoing {
  std::string firstPart;
  uint32_t sentAt = 0;
};
// How many exchanges took each number of milliseconds from send to final
// part (the last bucket takes the rest): a fixed block, touched at start,
// so that the resident memory the soak reads is the library's.
std::vector<uint32_t> latencyCounts(65536, 0);
long latencyTotal = 0;
std::map<int32_t, Outgoing> inFlight;
long ok = 0, wrong = 0, errors = 0, bad = 0, ended = 0;
std::string ownTag;

long Rss() {
  // Resident pages, from the kernel's account of this process.
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = 0;
  int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * 4 : -1;
}

std::string Printable(const std::string &s, size_t max) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i)
    out.push_back(s[i] >= 0x21 && s[i] < 0x7f ? s[i] : '.');
  return out;
}

void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  std::string data;
  if ((kind == CE_REQUEST || kind == CE_RESPONSE || kind == CE_ERROR) && e->data && e->length > 0)
    data.assign(static_cast<const char *>(e->data), size_t(e->length));
  if (kind == CE_REQUEST) {
    std::string tag;
    bool whole = relpeer::Whole(data, &tag);
    if (!quiet) std::printf("REQ %d %s %zu %s\n", e->requestId, whole ? "whole" : "BAD", data.size(),
                Printable(data, 40).c_str());
    if (!seenRequests.insert(data).second) {
      ++duplicates;
      std::printf("DUP %d %s\n", e->requestId, Printable(data, 40).c_str());
    }
    incoming.push_back({e->dirName ? e->dirName : "", e->requestId, data});
  } else if (kind == CE_RESPONSE) {
    // The body of a part: "<request body>|<part>".
    std::string req = data.substr(0, data.rfind('|'));
    std::string tag;
    bool whole = relpeer::Whole(req, &tag);
    bool mine = whole && tag == ownTag && inFlight.count(e->requestId);
    if (!quiet) std::printf("RSP %d %u %s %s\n", e->requestId, e->lastPart, mine ? "own" : whole ? "FOREIGN" : "BAD",
                Printable(data, 60).c_str());
    if (!whole) ++bad;
    if (e->lastPart) {
      if (mine) {
        ++ok;
        uint32_t ms = YxHostTickCount() - inFlight[e->requestId].sentAt;
        ++latencyCounts[ms < latencyCounts.size() ? ms : latencyCounts.size() - 1];
        ++latencyTotal;
      } else {
        ++wrong;
      }
      if (inFlight.erase(e->requestId)) ++ended;
    }
  } else if (kind == CE_ERROR) {
    std::printf("ERR %d %s\n", e->requestId, data.c_str());
    ++errors;
    if (inFlight.erase(e->requestId)) ++ended;
  }
  std::fflush(stdout);
}

std::set<long> RssMilestones() {
  std::set<long> at;
  if (const char *r = std::getenv("REL_RSS_AT")) {
    std::stringstream s(r);
    std::string item;
    while (std::getline(s, item, ',')) at.insert(std::atol(item.c_str()));
  }
  return at;
}

void ReportRss(std::set<long> *at, long count) {
  while (!at->empty() && *at->begin() <= count) {
    std::printf("RSS %ld %ld\n", *at->begin(), Rss());
    std::fflush(stdout);
    at->erase(at->begin());
  }
}

YXCOMM Open(const char *dir, const char *socket) {
  const char *timeout = std::getenv("REL_TIMEOUT");
  const char *scan = std::getenv("REL_SCAN");
  const char *wake = std::getenv("REL_WAKE");
  const char *first = std::getenv("REL_FIRST_ID");
  std::string config = std::string("CommDir=") + dir + ";AsyncRequestTimeout=" +
                       (timeout ? timeout : "3000") + ";MessageScanTime=" + (scan ? scan : "1") +
                       ";WakeOnChange=" + (wake ? wake : "0") + (first ? std::string(";FirstRequestId=") + first : "");
  YXCOMM h = YxCommCreate(0, config.c_str());
  if (!h || YxCommCreateSocket(h, 1, socket, OnEvent) != 1) {
    std::printf("OPENFAIL\n");
    std::exit(2);
  }
  return h;
}

void WaitForStart() {
  const char *at = std::getenv("REL_START_AT");
  if (!at) return;
  auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(at)));
  auto now = std::chrono::system_clock::now();
  if (start > now && start - now < std::chrono::seconds(30)) std::this_thread::sleep_until(start);
}

int Answer(int argc, char **argv) {
  if (argc < 7) return 2;
  handle = Open(argv[2], argv[3]);
  const int parts = std::atoi(argv[4]);
  const long count = std::atol(argv[5]);
  const uint32_t maxMs = uint32_t(std::atol(argv[6]));
  const int stall = argc > 7 ? std::atoi(argv[7]) : 0;
  const uint32_t start = YxHostTickCount();
  long answered = 0;
  std::set<long> rssAt = RssMilestones();
  std::printf("READY\n");
  std::fflush(stdout);
  while ((count == 0 || answered < count) && YxHostTickCount() - start < maxMs) {
    YxHostRunFor(incoming.empty() ? 2 : 0);
    while (!incoming.empty()) {
      Incoming in = incoming.front();
      incoming.pop_front();
      const char *dir = in.dirName.empty() ? nullptr : in.dirName.c_str();
      for (int k = 1; k <= parts; ++k) {
        std::string body = in.body + "|" + std::to_string(k);
        int32_t r = YxCommSendAnswerPart(handle, dir, "", in.id, 1, body.data(),
                                         int32_t(body.size()), k == parts ? 1 : 0);
        if (!quiet || !r) std::printf("%s %d %d %s\n", r ? "ANS" : "ANSFAIL", in.id, k,
                    Printable(body, 60).c_str());
        std::fflush(stdout);
        if (stall && k == stall) {
          std::printf("STALLED\n");
          std::fflush(stdout);
          while (YxHostTickCount() - start < maxMs) YxHostRunFor(50);
          return 3;
        }
      }
      ++answered;
      ReportRss(&rssAt, answered);
    }
  }
  std::printf("DONE answered=%ld dup=%ld rss_kb=%ld\n", answered, duplicates, Rss());
  std::fflush(stdout);
  YxCommDestroy(handle);
  return 0;
}

int Request(int argc, char **argv) {
  if (argc < 8) return 2;
  handle = Open(argv[2], argv[3]);
  const char *target = argv[4];
  const long count = std::atol(argv[5]);
  const uint32_t maxMs = uint32_t(std::atol(argv[6]));
  ownTag = argv[7];
  const long window = argc > 8 ? std::atol(argv[8]) : 1;
  const size_t bodySize = argc > 9 ? size_t(std::atol(argv[9])) : 32;
  std::set<long> rssAt = RssMilestones();
  if (const char *skip = std::getenv("REL_ID_SKIP")) {
    for (long i = std::atol(skip); i > 0; --i) YxCommSendRequest(handle, nullptr, "NOBODY", 1, 5, "", 0);
    YxCommCancelAllRequests(handle, "NOBODY");
  }
  WaitForStart();
  const uint32_t start = YxHostTickCount();
  long sent = 0, sendFailed = 0;
  while (YxHostTickCount() - start < maxMs) {
    while (sent < count && long(inFlight.size()) < window) {
      std::string body = relpeer::Body(ownTag, uint32_t(sent + 1), bodySize);
      int32_t id = YxCommSendRequest(handle, nullptr, target, 1, 5, body.data(), int32_t(body.size()));
      ++sent;
      if (id <= 0) {
        ++sendFailed;
        std::printf("SENDFAIL %ld\n", sent);
        std::fflush(stdout);
        continue;
      }
      inFlight[id].firstPart = body;
      inFlight[id].sentAt = YxHostTickCount();
    }
    if (sent >= count && inFlight.empty()) break;
    YxHostRunFor(1);
    ReportRss(&rssAt, ended);
  }
  auto pct = [](double q) {
    const long rank = long(q * double(latencyTotal - 1));
    long seen = 0;
    for (size_t ms = 0; ms < latencyCounts.size(); ++ms) {
      seen += latencyCounts[ms];
      if (seen > rank) return unsigned(ms);
    }
    return 0u;
  };
  std::printf("DONE sent=%ld ok=%ld wrong=%ld err=%ld bad=%ld sendfail=%ld left=%zu rss_kb=%ld ms=%u "
              "lat_ms_p50=%u p99=%u max=%u\n",
              sent, ok, wrong, errors, bad, sendFailed, inFlight.size(), Rss(),
              YxHostTickCount() - start, pct(0.5), pct(0.99), pct(1.0));
  std::fflush(stdout);
  YxCommDestroy(handle);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "answer") == 0) return Answer(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "request") == 0) return Request(argc, argv);
  std::fprintf(stderr, "usage: rel_peer answer|request ...\n");
  return 2;
}
