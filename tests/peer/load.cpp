// The second workstation of the reliability tests and the soak: a host over
// the public API alone, as another machine would run it.
//
//   yxpeer answer  DIR SOCKET PARTS COUNT MAXMS [STALL]
//     Answers every request in PARTS parts (body: the request's body, then
//     "|<part>"), COUNT requests (0: until MAXMS). With STALL, stops after
//     that many parts of the first answer, prints "STALLED" and waits to be
//     killed. The totals count requests taken in twice (dup).
//   yxpeer request DIR SOCKET TARGET COUNT MAXMS TAG [WINDOW] [BODYSIZE]
//     Sends COUNT requests to TARGET, at most WINDOW in flight, and reports
//     every part and error.
//
// Settings, on the command line or as YXPEER_<NAME> in the environment:
// scan (MessageScanTime, ms, default 1), wake (WakeOnChange), timeout
// (AsyncRequestTimeout, ms, default 3000), start-at (wall clock ms to start
// sending at), rss-at (comma list of counts at which the resident memory is
// printed), quiet (no line per event, only the totals), id-skip (request
// ids used up before the first real send, so that processes differ in their
// ids), first-id (FirstRequestId), wait-mailbox (WaitForMailbox). Every line is flushed at once, so a test
// that kills the peer still has what it printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bodies.h"
#include "peer.h"
#include "yxcomm_host.h"

namespace peer {

namespace {

YXCOMM handle = nullptr;
bool quiet = false;

std::deque<Request> incoming;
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
    incoming.push_back(RequestOf(e));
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

std::set<long> RssMilestones(const Args &a) {
  std::set<long> at;
  std::stringstream s(a.Text("rss-at"));
  std::string item;
  while (std::getline(s, item, ',')) at.insert(std::atol(item.c_str()));
  return at;
}

void ReportRss(std::set<long> *at, long count) {
  while (!at->empty() && *at->begin() <= count) {
    std::printf("RSS %ld %ld\n", *at->begin(), Rss());
    std::fflush(stdout);
    at->erase(at->begin());
  }
}

YXCOMM Open(const Args &a) {
  quiet = a.Has("quiet");
  const std::string first = a.Text("first-id");
  std::string config = "CommDir=" + a.Text("dir") + ";AsyncRequestTimeout=" + a.Text("timeout", "3000") +
                       ";MessageScanTime=" + a.Text("scan", "1") + ";WakeOnChange=" + a.Text("wake", "0") +
                       (first.empty() ? "" : ";FirstRequestId=" + first) +
                       (a.Has("wait-mailbox") ? ";WaitForMailbox=" + a.Text("wait-mailbox") : "");
  YXCOMM h = YxCommCreate(0, config.c_str());
  if (!h || YxCommCreateSocket(h, 1, a.Text("socket").c_str(), OnEvent) != 1) {
    std::printf("OPENFAIL\n");
    std::exit(2);
  }
  return h;
}

void WaitForStart(const Args &a) {
  if (!a.Has("start-at")) return;
  auto start = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(std::atoll(a.Text("start-at").c_str())));
  auto now = std::chrono::system_clock::now();
  if (start > now && start - now < std::chrono::seconds(30)) std::this_thread::sleep_until(start);
}

}  // namespace

int LoadAnswer(const Args &a) {
  handle = Open(a);
  const int parts = int(a.Number("parts", 0));
  const long count = a.Number("count", 0);
  const uint32_t maxMs = uint32_t(a.Number("maxms", 0));
  const int stall = int(a.Number("stall", 0));
  const uint32_t start = YxHostTickCount();
  long answered = 0;
  std::set<long> rssAt = RssMilestones(a);
  std::printf("READY\n");
  std::fflush(stdout);
  while ((count == 0 || answered < count) && YxHostTickCount() - start < maxMs) {
    YxHostRunFor(incoming.empty() ? 2 : 0);
    while (!incoming.empty()) {
      Request in = incoming.front();
      incoming.pop_front();
      for (int k = 1; k <= parts; ++k) {
        std::string body = in.body + "|" + std::to_string(k);
        int32_t r = YxCommSendAnswerPart(handle, in.Dir(), "", in.id, 1, body.data(),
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

int LoadRequest(const Args &a) {
  handle = Open(a);
  const std::string target = a.Text("target");
  const long count = a.Number("count", 0);
  const uint32_t maxMs = uint32_t(a.Number("maxms", 0));
  ownTag = a.Text("tag");
  const long window = a.Number("window", 1);
  const size_t bodySize = size_t(a.Number("bodysize", 32));
  std::set<long> rssAt = RssMilestones(a);
  if (a.Has("id-skip")) {
    for (long i = a.Number("id-skip", 0); i > 0; --i)
      YxCommSendRequest(handle, nullptr, "NOBODY", 1, 5, "", 0);
    YxCommCancelAllRequests(handle, "NOBODY");
  }
  WaitForStart(a);
  const uint32_t start = YxHostTickCount();
  long sent = 0, sendFailed = 0;
  while (YxHostTickCount() - start < maxMs) {
    while (sent < count && long(inFlight.size()) < window) {
      std::string body = relpeer::Body(ownTag, uint32_t(sent + 1), bodySize);
      int32_t id =
          YxCommSendRequest(handle, nullptr, target.c_str(), 1, 5, body.data(), int32_t(body.size()));
      ++sent;
      if (id <= 0) {
        ++sendFailed;
        std::printf("SENDFAIL %ld\n", sent);
        std::fflush(stdout);
        continue;
      }
      inFlight[id].firstPart = body;
      inFlight[id].sentAt = YxHostTickCount();
      // Told once, so that a test needs not open a mailbox to know it:
      // on Windows a reader's handle holds up the next send's replacement.
      if (sent == count) {
        std::printf("ALLSENT %ld\n", sent);
        std::fflush(stdout);
      }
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

}  // namespace peer
