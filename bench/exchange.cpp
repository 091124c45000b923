// Round trips over the public API between two processes: this program as
// the requester starts its second instance as the answerer, both hosts
// driven by the YxHost loop.
//
//   yxbench_exchange latency    --dir BASE --scan S --mode async|blocking [--count N] [--here 1]
//                               [--pause MS]
//   yxbench_exchange throughput --dir BASE --scan S --outstanding K [--seconds T] [--spread]
//                               [--here 1]
//   yxbench_exchange idle       --dir DIR --scan S --socket NAME --seconds T
//   (every role also takes --requester NAME, --answerers PREFIX, --first-id N)
//   yxbench_exchange memory     --dir BASE --scan S [--outstanding K] [--small N] [--large N]
//                               (every slot with an answerer of its own)
//
// Latency: one request at a time, each sent at a random moment of the
// requester's scan period, as a host that sends on user input would. With
// --pause the moments are drawn from MS milliseconds instead: with wakes a
// round trip does not wait for a period, and the same pause as the paused
// notification floor's (yxbench_floor notify --pause) sets both against
// each other after the same sleep.
// Throughput: K requests kept outstanding. A mailbox holds one request at a
// time (a second request to one socket in one directory replaces the first)
// and a host knows at most 17 directories, so request k goes to socket
// k / 17 in directory k % 17: one answerer process per 17 outstanding
// requests, each answerer knowing every directory. Each answer's arrival
// sends the next request into its slot. The memory run keeps two requests
// outstanding, each with an answerer of its own.
// Memory: resident size of both hosts after a small and a large number of
// exchanges. With --here 1 the run takes place in BASE itself, so that other
// hosts started there beforehand (scripts/bench-bystanders) watch it.
// Idle: a host that only keeps its socket open in DIR for T seconds (a
// bystander), and prints its CPU time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using yxbench::Die;
using yxbench::NowNs;

constexpr uint32_t kQuitCode = 99;  // a request with this kind ends the answerer
constexpr uint32_t kMarkCode = 98;  // the answerer prints its figures and goes on
constexpr int32_t kBodySize = 16;
// The sockets' names and the first request id: other names, and ids of
// their own, let a second run share a directory with a first (--here).
std::string g_requester = "REQ";
std::string g_answerers = "ANS";
long g_firstId = 0;
constexpr long kDirsPerHost = 17;  // the main directory and 16 table entries
const uint8_t kBody[kBodySize] = {'b', 'e', 'n', 'c', 'h', ' ', 'r', 'e',
                                  'q', 'u', 'e', 's', 't', '.', '.', '.'};

YXCOMM g_comm = nullptr;

std::string Config(const std::string &dir, long scan) {
  return "CommDir=" + dir + ";MessageScanTime=" + std::to_string(scan) +
         ";AsyncRequestTimeout=30000;BlockingMessageScanTime=" + std::to_string(scan) +
         ";BlockingRequestTimeout=10000" +
         (g_firstId > 0 ? ";FirstRequestId=" + std::to_string(g_firstId) : std::string()) +
         yxbench::WakeConfig();
}

std::string DirName(long i) { return "D" + std::to_string(i); }
std::string AnswererName(long i) { return g_answerers + std::to_string(i); }

// The main directory serves as the first of K; the others are table entries.
void OpenHost(const std::string &dir, long scan, long dirs, const char *socket,
              CommEventCallback callback) {
  if (dirs > kDirsPerHost) dirs = kDirsPerHost;
  g_comm = YxCommCreate(0, Config(dir, scan).c_str());
  if (!g_comm) Die("YxCommCreate failed");
  for (long i = 1; i < dirs; ++i) {
    if (!YxCommAddCommDir(g_comm, DirName(i).c_str(), (dir + "/" + DirName(i)).c_str()))
      Die("YxCommAddCommDir failed");
  }
  if (!YxCommCreateSocket(g_comm, socket == g_requester ? 1 : 2, socket, callback))
    Die("YxCommCreateSocket failed");
}

// ------------------------------------------------------------ answerer

long g_answered = 0;
uint64_t g_cpuAtFirst = 0;  // process start-up is not the exchange's cost

void Figures(const char *when) {
  yxbench::Result("host.answer")
      .Add("at", std::string(when))
      .Add("answered", g_answered)
      .Add("cpu_ms", static_cast<double>(yxbench::ProcessCpuNs() - g_cpuAtFirst) / 1e6)
      .Add("rss_kib", yxbench::ResidentKiB())
      .Print();
}

void YXAPI AnswerEvent(int32_t kind, const CommEvent *e) {
  if (kind != CE_REQUEST) return;
  if (e->code == int32_t(kQuitCode)) {
    YxHostQuit(0);
    return;
  }
  if (g_answered == 0) g_cpuAtFirst = yxbench::ProcessCpuNs();
  if (e->code == int32_t(kMarkCode)) Figures("mark");
  if (!YxCommSendAnswer(g_comm, e->dirName, e->peerName, e->requestId, 0, kBody, kBodySize))
    Die("answerer: YxCommSendAnswer failed");
  ++g_answered;
}

int Answer(const yxbench::Options &o) {
  const std::string dir = o.Get("dir");
  const std::string socket = o.Get("socket", AnswererName(0));
  OpenHost(dir, o.Num("scan", 10), o.Num("dirs", 1), socket.c_str(), AnswerEvent);
  // Tells the requester the socket is open.
  std::FILE *ready = std::fopen((dir + "/ready-" + socket + ".txt").c_str(), "w");
  if (ready) std::fclose(ready);
  const int32_t code = YxHostRun();
  Figures("end");
  YxCommDestroy(g_comm);
  return code;
}

// ------------------------------------------------------------ requester

struct Outstanding {
  int32_t id = 0;
  uint64_t sentNs = 0;
  long done = 0;  // answers after the warm-up: how fairly slots are served
};

std::vector<Outstanding> g_slots;  // slot k: directory k % 17, socket k / 17
bool g_spread = false;             // memory run: directory k % 17, socket k
std::vector<uint64_t> g_samples;
long g_done = 0, g_target = 0, g_warmup = 0;
bool g_resend = false;
long g_errors = 0;
// Throughput runs count from the first answer after the warm-up time.
uint64_t g_warmupEndNs = 0, g_steadyNs = 0, g_steadyCpuNs = 0;
long g_steadyDone = 0;

void Send(size_t slot) {
  const long dir = long(slot) % kDirsPerHost;
  const std::string name = DirName(dir);
  const std::string target = AnswererName(g_spread ? long(slot) : long(slot) / kDirsPerHost);
  const uint64_t t = NowNs();
  int32_t id = YxCommSendRequest(g_comm, dir == 0 ? nullptr : name.c_str(), target.c_str(), 1,
                                 5, kBody, kBodySize);
  if (id <= 0) Die("requester: YxCommSendRequest failed");
  g_slots[slot].id = id;
  g_slots[slot].sentNs = t;
}

void YXAPI RequestEvent(int32_t kind, const CommEvent *e) {
  if (kind == CE_ERROR) {
    ++g_errors;
    std::fprintf(stderr, "requester: error for %d: %s\n", e->requestId,
                 static_cast<const char *>(e->data));
    YxHostQuit(3);
    return;
  }
  if (kind != CE_RESPONSE) return;
  const uint64_t now = NowNs();
  for (size_t i = 0; i < g_slots.size(); ++i) {
    if (g_slots[i].id != e->requestId) continue;
    if (g_done >= g_warmup && (g_warmupEndNs == 0 || g_steadyNs != 0))
      g_samples.push_back(now - g_slots[i].sentNs);
    ++g_done;
    if (g_steadyNs != 0) ++g_slots[i].done;
    if (g_steadyNs == 0 && g_warmupEndNs != 0 && now >= g_warmupEndNs) {
      g_steadyNs = now;
      g_steadyCpuNs = yxbench::ProcessCpuNs();
      g_steadyDone = g_done;
    }
    g_slots[i].id = 0;
    if (g_resend && g_done < g_target) {
      Send(i);
    } else {
      YxHostQuit(0);
    }
    return;
  }
}

void YXAPI Watchdog(uint32_t, void *) { YxHostQuit(9); }

// Runs the loop until a callback quits it, at most `ms`.
int32_t RunUntilQuit(uint32_t ms) {
  uint32_t dog = YxHostSetTimer(ms, Watchdog, nullptr);
  int32_t code = YxHostRun();
  YxHostKillTimer(dog);
  return code;
}

// A fresh directory tree and the answerers for `slots` outstanding requests.
// Runs the loop for a random time below `scan` ms, to the microsecond: the
// whole milliseconds sleeping, the rest in passes over what is due, so no
// timer is held back meanwhile.
void RunForRandom(std::mt19937 &random, long scan) {
  if (scan <= 0) return;
  const uint64_t ns = random() % (uint64_t(scan) * 1000000u);
  const uint64_t end = NowNs() + ns;
  YxHostRunFor(uint32_t(ns / 1000000u));
  while (NowNs() < end) YxHostRunFor(0);
}

struct Session {
  std::string dir;
  long dirs = 1, answerers = 1;
  std::vector<std::unique_ptr<yxbench::Child>> children;
  bool own = true;  // made here, removed at the end
  Session(const std::string &base, long slots, bool here = false)
      : dir(here ? base : yxbench::MakeDir(base, "xchg-")), own(!here) {
    dirs = slots < kDirsPerHost ? slots : kDirsPerHost;
    answerers = g_spread ? slots : (slots + kDirsPerHost - 1) / kDirsPerHost;
    for (long i = 1; i < dirs; ++i) yxbench::MakeSubdir(dir, DirName(i));
  }
  // Starts the answerers and waits until their sockets are open.
  void Start(long scan) {
    for (long a = 0; a < answerers; ++a) {
      children.push_back(std::make_unique<yxbench::Child>(std::vector<std::string>{
          "answer", "--dir", dir, "--scan", std::to_string(scan), "--dirs",
          std::to_string(dirs), "--socket", AnswererName(a), "--answerers", g_answerers}));
    }
    const uint64_t end = NowNs() + 10ull * 1000000000u;
    for (long a = 0; a < answerers; ++a) {
      const std::string ready = dir + "/ready-" + AnswererName(a) + ".txt";
      for (;;) {
        if (std::FILE *f = std::fopen(ready.c_str(), "r")) {
          std::fclose(f);
          std::remove(ready.c_str());
          break;
        }
        if (NowNs() > end) Die("an answerer did not start");
        YxHostRunFor(1);
      }
    }
  }
  void Stop() {
    for (long a = 0; a < answerers; ++a) {
      YxCommSendRequest(g_comm, nullptr, AnswererName(a).c_str(), 1, kQuitCode, kBody,
                        kBodySize);
    }
    for (auto &child : children)
      if (child->Wait(15000) != 0) Die("an answerer failed");
  }
  ~Session() {
    children.clear();
    if (own) yxbench::RemoveTree(dir);
  }
};

uint64_t CpuNs() { return yxbench::ProcessCpuNs(); }

int Latency(const yxbench::Options &o) {
  const long scan = o.Num("scan", 10);
  const std::string mode = o.Get("mode", "async");
  const long count = o.Num("count", 200);
  const long pause = o.Num("pause", scan);
  const std::string base = o.Get("dir", "/tmp");
  Session s(base, 1, o.Num("here", 0) != 0);
  OpenHost(s.dir, scan, 1, g_requester.c_str(), RequestEvent);
  s.Start(scan);
  g_slots.assign(1, {});
  std::mt19937 random(12345);
  const long warmup = 3;
  std::vector<uint64_t> samples;
  for (long i = 0; i < count + warmup; ++i) {
    // Two hosts' timers keep their phase to each other for a whole run, and
    // the wait for the peer's cycle depends on it: re-arming the requester's
    // timer at a random moment gives every sample a phase of its own. Then
    // the send comes at a random moment of the requester's period.
    RunForRandom(random, pause);
    if (!YxCommCreateSocket(g_comm, 1, g_requester.c_str(), RequestEvent)) Die("re-arm failed");
    RunForRandom(random, pause);
    if (mode == "blocking") {
      char buffer[256];
      int32_t length = 0;
      const uint64_t t0 = NowNs();
      int32_t ok = YxCommSendRequestBlocking(g_comm, nullptr, nullptr, AnswererName(0).c_str(), 1, 5, kBody,
                                             kBodySize, buffer, sizeof buffer - 1, &length);
      const uint64_t t1 = NowNs();
      if (ok != 1 || length != 2 + kBodySize) Die("blocking request failed");
      if (i >= warmup) samples.push_back(t1 - t0);
    } else {
      g_done = 0;
      g_target = 1;
      g_warmup = 0;
      g_resend = false;
      g_samples.clear();
      Send(0);
      if (RunUntilQuit(10000) != 0 || g_samples.size() != 1) Die("async request failed");
      if (i >= warmup) samples.push_back(g_samples[0]);
    }
  }
  s.Stop();
  yxbench::Result("lib.latency")
      .Add("dir", base)
      .Add("mode", mode)
      .Add("scan_ms", scan)
      .Add("pause_ms", pause)
      .Add(yxbench::Summarise(samples))
      .Print();
  YxCommDestroy(g_comm);
  return 0;
}

int Throughput(const yxbench::Options &o) {
  const long scan = o.Num("scan", 10);
  const long k = o.Num("outstanding", 1);
  const double seconds = static_cast<double>(o.Num("seconds", 3));
  g_spread = o.Num("spread", 0) != 0;  // an answerer of its own for every slot
  const std::string base = o.Get("dir", "/tmp");
  Session s(base, k, o.Num("here", 0) != 0);
  OpenHost(s.dir, scan, s.dirs, g_requester.c_str(), RequestEvent);
  s.Start(scan);
  g_slots.assign(size_t(k), {});
  g_done = 0;
  g_warmup = 0;
  g_resend = true;
  g_target = 1L << 40;  // ends by time
  // Three periods fill the pipeline: every slot then has a request on its
  // way; the rate counts from the first answer after that.
  g_warmupEndNs = NowNs() + uint64_t(3 * (scan > 0 ? scan : 1) + 10) * 1000000u;
  for (long i = 0; i < k; ++i) Send(size_t(i));
  // Ends after `seconds`: the watchdog's quit code 9 is the expected end.
  const int32_t code = RunUntilQuit(uint32_t(seconds * 1000));
  if (code != 9 || g_errors || g_steadyNs == 0 || g_done <= g_steadyDone)
    Die("throughput run failed");
  const double wallS = static_cast<double>(NowNs() - g_steadyNs) / 1e9;
  const double cpuMs = static_cast<double>(CpuNs() - g_steadyCpuNs) / 1e6;
  const long done = g_done - g_steadyDone;
  long slotMin = -1, slotMax = 0;
  for (const Outstanding &slot : g_slots) {
    if (slotMin < 0 || slot.done < slotMin) slotMin = slot.done;
    if (slot.done > slotMax) slotMax = slot.done;
  }
  // Drain what is still in flight so that the answerer ends cleanly.
  g_resend = false;
  g_target = 0;
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (const Outstanding &slot : g_slots) any = any || (slot.id != 0 && YxCommIsRequestPending(g_comm, slot.id));
    if (!any) break;
    YxHostRunFor(uint32_t(scan * 3 + 5));
  }
  s.Stop();
  yxbench::Result("lib.throughput")
      .Add("dir", base)
      .Add("scan_ms", scan)
      .Add("outstanding", k)
      .Add("spread", long(g_spread))
      .Add("per_s", static_cast<double>(done) / wallS)
      // One request alone makes one trip of two cycles; with more, the
      // requester's one delivery per cycle is the limit.
      .Add("bound_per_s", (k >= 2 ? 2.0 : 1.0) * 1000.0 / (2.0 * double(scan > 0 ? scan : 1)))
      .Add(yxbench::Summarise(g_samples))
      // Little's law: what each request waits on average once K are queued;
      // the samples only hold those that completed within the run.
      .Add("little_ms", double(k) / (double(done) / wallS) * 1000.0)
      .Add("slot_min", slotMin)
      .Add("slot_max", slotMax)
      .Add("requester_cpu_us_per_exchange", cpuMs * 1000.0 / double(done ? done : 1))
      .Print();
  YxCommDestroy(g_comm);
  return 0;
}

int Memory(const yxbench::Options &o) {
  const long scan = o.Num("scan", 1);
  const long k = o.Num("outstanding", 2);
  g_spread = true;
  const long small = o.Num("small", 1000);
  const long large = o.Num("large", 100000);
  const std::string base = o.Get("dir", "/tmp");
  Session s(base, k);
  OpenHost(s.dir, scan, s.dirs, g_requester.c_str(), RequestEvent);
  s.Start(scan);
  g_slots.assign(size_t(k), {});
  long rssSmall = 0;
  for (long target : {small, large}) {
    g_resend = true;
    g_target = target;
    g_warmup = 1L << 40;  // no latency samples: they would grow the heap themselves
    for (size_t i = 0; i < g_slots.size(); ++i)
      if (g_slots[i].id == 0 && g_done < g_target) Send(i);
    // The callback quits once the target is reached; a run of 5 s without
    // one answer is a stall.
    while (g_done < target) {
      const long before = g_done;
      const int32_t code = RunUntilQuit(5000);
      if (g_errors || (code == 9 && g_done == before)) Die("memory run stalled");
    }
    for (int round = 0; round < 100; ++round) {
      bool any = false;
      for (Outstanding &slot : g_slots)
        any = any || (slot.id != 0 && YxCommIsRequestPending(g_comm, slot.id));
      if (!any) break;
      YxHostRunFor(uint32_t(scan * 3 + 5));
    }
    for (Outstanding &slot : g_slots) slot.id = 0;
    // The answerers print their own figures on this request.
    for (long a = 0; a < s.answerers; ++a)
      YxCommSendRequest(g_comm, nullptr, AnswererName(a).c_str(), 1, kMarkCode, kBody, kBodySize);
    YxHostRunFor(uint32_t(scan * 5 + 20));
    const long rss = yxbench::ResidentKiB();
    if (target == small) rssSmall = rss;
    yxbench::Result("host.request")
        .Add("at", std::string("mark"))
        .Add("exchanges", g_done)
        .Add("rss_kib", rss)
        .Print();
  }
  s.Stop();
  yxbench::Result("lib.memory")
      .Add("dir", base)
      .Add("scan_ms", scan)
      .Add("small", small)
      .Add("large", large)
      .Add("requester_rss_small_kib", rssSmall)
      .Add("requester_rss_large_kib", yxbench::ResidentKiB())
      .Print();
  YxCommDestroy(g_comm);
  return 0;
}

}  // namespace

// ------------------------------------------------------------ bystander

int Idle(const yxbench::Options &o) {
  const std::string socket = o.Get("socket", "IDLE");
  OpenHost(o.Get("dir"), o.Num("scan", 1000), 1, socket.c_str(), AnswerEvent);
  const uint64_t cpu0 = yxbench::ProcessCpuNs();
  const uint64_t end = NowNs() + uint64_t(o.Num("seconds", 10)) * 1000000000u;
  while (NowNs() < end) YxHostRunFor(uint32_t((end - NowNs()) / 1000000u) + 1);
  yxbench::Result("host.idle")
      .Add("socket", socket)
      .Add("cpu_ms", static_cast<double>(yxbench::ProcessCpuNs() - cpu0) / 1e6)
      .Print();
  YxCommDestroy(g_comm);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s latency|throughput|memory --dir BASE --scan S ...\n",
                 argv[0]);
    return 2;
  }
  const std::string role = argv[1];
  yxbench::Options o(argc, argv, 2);
  g_requester = o.Get("requester", g_requester);
  g_answerers = o.Get("answerers", g_answerers);
  g_firstId = o.Num("first-id", 0);
  if (role == "latency") return Latency(o);
  if (role == "throughput") return Throughput(o);
  if (role == "memory") return Memory(o);
  if (role == "answer") return Answer(o);
  if (role == "idle") return Idle(o);
  std::fprintf(stderr, "unknown role %s\n", role.c_str());
  return 2;
}
