// What a host costs while nothing moves: an open socket on an idle loop, and
// the waits of a send, an answer and a blocking request. CPU time is read
// with getrusage (whole process) and the thread clock (the host thread).
//
//   yxbench_costs idle          --dir BASE [--scan 10] [--seconds 10]
//   yxbench_costs loop          [--scan 10] [--seconds 10]   (a bare host timer)
//   yxbench_costs phase         --dir BASE [--scan 1] [--seconds 2]
//   yxbench_costs wait-answer   --dir BASE [--scan 10] [--seconds 3]
//   yxbench_costs wait-send     --dir BASE [--scan 10] [--seconds 3]
//   yxbench_costs wait-blocking --dir BASE [--scan 10] [--seconds 3]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using yxbench::Die;
using yxbench::NowNs;

YXCOMM g_comm = nullptr;
long g_idleEvents = 0;
std::vector<uint64_t> *g_idleTimes = nullptr;
int32_t g_requestId = 0;
std::string g_requestDir;

void YXAPI Event(int32_t kind, const CommEvent *e) {
  if (kind == CE_IDLE) {
    ++g_idleEvents;
    if (g_idleTimes) g_idleTimes->push_back(NowNs());
  }
  if (kind == CE_REQUEST) {
    g_requestId = e->requestId;
    g_requestDir = e->dirName ? e->dirName : "";
  }
}

void Open(const std::string &dir, long scan, long blockingTimeout) {
  std::string config = "CommDir=" + dir + ";MessageScanTime=" + std::to_string(scan) +
                       ";AsyncRequestTimeout=600000;BlockingMessageScanTime=" +
                       std::to_string(scan) +
                       ";BlockingRequestTimeout=" + std::to_string(blockingTimeout) +
                       yxbench::WakeConfig();
  g_comm = YxCommCreate(0, config.c_str());
  if (!g_comm || !YxCommCreateSocket(g_comm, 1, "ME", Event)) Die("cannot open the socket");
}

struct Reading {
  uint64_t wall, process, thread;
  static Reading Now() { return {NowNs(), yxbench::ProcessCpuNs(), yxbench::ThreadCpuNs()}; }
};

void Report(const char *name, const Reading &a, const Reading &b, long scan, long cycles,
            const std::string &base = "-") {
  const double wallS = double(b.wall - a.wall) / 1e9;
  const double cpuMs = double(b.process - a.process) / 1e6;
  const double threadMs = double(b.thread - a.thread) / 1e6;
  yxbench::Result r(name);
  r.Add("dir", base)
      .Add("scan_ms", scan)
      .Add("seconds", wallS)
      .Add("cpu_ms", cpuMs)
      .Add("thread_cpu_ms", threadMs)
      .Add("cpu_pct", cpuMs / 10.0 / wallS)
      .Add("thread_cpu_ms_per_s", threadMs / wallS);
  if (cycles > 0) r.Add("cycles", cycles).Add("cpu_us_per_cycle", cpuMs * 1000.0 / double(cycles));
  r.Print();
}

long g_ticks = 0;
void YXAPI Tick(uint32_t, void *) { ++g_ticks; }

int Loop(const yxbench::Options &o) {
  const long scan = o.Num("scan", 10);
  const long seconds = o.Num("seconds", 10);
  uint32_t timer = YxHostSetTimer(uint32_t(scan), Tick, nullptr);
  YxHostRunFor(200);
  g_ticks = 0;
  const Reading a = Reading::Now();
  YxHostRunFor(uint32_t(seconds * 1000));
  const Reading b = Reading::Now();
  YxHostKillTimer(timer);
  Report("cost.loop", a, b, scan, g_ticks);
  return 0;
}

int Idle(const yxbench::Options &o) {
  const long scan = o.Num("scan", 10);
  const long seconds = o.Num("seconds", 10);
  const std::string dir = yxbench::MakeDir(o.Get("dir", "/tmp"), "idle-");
  Open(dir, scan, 10000);
  YxHostRunFor(200);  // past the first SLB scan's buffers and the first pages
  g_idleEvents = 0;
  const Reading a = Reading::Now();
  YxHostRunFor(uint32_t(seconds * 1000));
  const Reading b = Reading::Now();
  Report("cost.idle", a, b, scan, g_idleEvents, o.Get("dir", "/tmp"));
  YxCommDestroy(g_comm);
  yxbench::RemoveTree(dir);
  return 0;
}

// Where within a millisecond the scan cycles start. The loop keeps due
// times in whole milliseconds, so every host's cycles start just after a
// millisecond boundary, and two hosts' cycles are never offset by a
// fraction of one.
int Phase(const yxbench::Options &o) {
  const long scan = o.Num("scan", 1);
  const long seconds = o.Num("seconds", 2);
  const std::string dir = yxbench::MakeDir(o.Get("dir", "/tmp"), "phase-");
  std::vector<uint64_t> times;
  times.reserve(size_t(seconds * 1000 / (scan > 0 ? scan : 1) + 100));
  Open(dir, scan, 10000);
  YxHostRunFor(50);
  g_idleTimes = &times;
  YxHostRunFor(uint32_t(seconds * 1000));
  g_idleTimes = nullptr;
  std::vector<uint64_t> offsets, periods;
  for (size_t i = 0; i < times.size(); ++i) {
    offsets.push_back(times[i] % 1000000u);
    if (i > 0) periods.push_back(times[i] - times[i - 1]);
  }
  yxbench::Summary off = yxbench::Summarise(offsets), per = yxbench::Summarise(periods);
  yxbench::Result("cost.phase")
      .Add("scan_ms", scan)
      .Add("cycles", long(times.size()))
      .Add("offset_median_us", off.medianUs)
      .Add("offset_p99_us", off.p99Us)
      .Add("period_mean_us", per.meanUs)
      .Add("period_p99_us", per.p99Us)
      .Print();
  YxCommDestroy(g_comm);
  yxbench::RemoveTree(dir);
  return 0;
}

// A request file as a peer writes it, dropped into our own mailbox.
void DropRequest(const std::string &dir, int32_t id) {
  uint8_t header[38] = {};
  std::memcpy(header, &id, 4);
  std::snprintf(reinterpret_cast<char *>(header + 4), 16, "%08ld.rsp", long(id));
  std::memcpy(header + 20, "PEER", 4);
  header[36] = 1;
  const std::string temp = dir + "/drop.tmp";
  std::FILE *f = std::fopen(temp.c_str(), "wb");
  if (!f || std::fwrite(header, 1, sizeof header, f) != sizeof header) Die("cannot drop a request");
  std::fclose(f);
  if (std::rename(temp.c_str(), (dir + "/ME").c_str()) != 0) Die("cannot drop a request");
}

// The second part of an answer waits until the first has been claimed; a
// helper thread plays the requester and removes the first part later.
int WaitAnswer(const yxbench::Options &o) {
  const long scan = o.Num("scan", 10);
  const long seconds = o.Num("seconds", 3);
  const std::string dir = yxbench::MakeDir(o.Get("dir", "/tmp"), "wait-answer-");
  Open(dir, scan, 10000);
  DropRequest(dir, 7);
  for (int i = 0; i < 2000 && g_requestId == 0; ++i) YxHostRunFor(1);
  if (g_requestId != 7) Die("the request did not arrive");
  const char body[] = "part";
  if (YxCommSendAnswerPart(g_comm, nullptr, "PEER", 7, 0, body, 4, 0) != 1) Die("first part failed");
  const std::string part = dir + "/00000007.rsp";
  std::thread claimer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    unlink(part.c_str());
  });
  const Reading a = Reading::Now();
  const int32_t ok = YxCommSendAnswerPart(g_comm, nullptr, "PEER", 7, 0, body, 4, 1);
  const Reading b = Reading::Now();
  claimer.join();
  if (ok != 1) Die("second part failed");
  Report("cost.wait_answer", a, b, scan, 0);
  YxCommDestroy(g_comm);
  yxbench::RemoveTree(dir);
  return 0;
}

// The send retries while its file cannot be created. On Linux a reachable
// directory refuses a create when the process is out of descriptors, so the
// descriptor limit is lowered for the wait and raised again by a helper.
int WaitSend(const yxbench::Options &o) {
  const long scan = o.Num("scan", 10);
  const long seconds = o.Num("seconds", 3);
  const std::string dir = yxbench::MakeDir(o.Get("dir", "/tmp"), "wait-send-");
  Open(dir, scan, 10000);
  YxHostRunFor(50);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest = dup(0);
  if (lowest < 0) Die("dup failed");
  close(lowest);
  std::thread helper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    setrlimit(RLIMIT_NOFILE, &saved);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread is up
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowest);
  setrlimit(RLIMIT_NOFILE, &tight);
  const Reading a = Reading::Now();
  const int32_t id = YxCommSendRequest(g_comm, nullptr, "NOBODY", 1, 5, "x", 1);
  const Reading b = Reading::Now();
  helper.join();
  if (id <= 0) Die("the send failed");
  if (double(b.wall - a.wall) / 1e9 < double(seconds) * 0.9) Die("the send did not wait");
  Report("cost.wait_send", a, b, scan, 0);
  YxCommDestroy(g_comm);
  yxbench::RemoveTree(dir);
  return 0;
}

int32_t YXAPI GiveUp(void *, const char *, const char *, uint32_t) { return YX_IDCANCEL; }

// A blocking request that nobody answers waits BlockingRequestTimeout, then
// the prompt handler gives up.
int WaitBlocking(const yxbench::Options &o) {
  const long scan = o.Num("scan", 10);
  const long seconds = o.Num("seconds", 3);
  const std::string dir = yxbench::MakeDir(o.Get("dir", "/tmp"), "wait-blocking-");
  Open(dir, scan, seconds * 1000);
  YxHostSetPromptHandler(GiveUp, nullptr);
  YxHostRunFor(50);
  char buffer[64];
  int32_t length = 0;
  const Reading a = Reading::Now();
  const int32_t ok = YxCommSendRequestBlocking(g_comm, nullptr, nullptr, "NOBODY", 1, 5, "x", 1,
                                               buffer, sizeof buffer - 1, &length);
  const Reading b = Reading::Now();
  if (ok != 0) Die("the blocking request did not give up");
  Report("cost.wait_blocking", a, b, scan, 0);
  YxCommDestroy(g_comm);
  yxbench::RemoveTree(dir);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s idle|loop|wait-answer|wait-send|wait-blocking ...\n", argv[0]);
    return 2;
  }
  const std::string role = argv[1];
  yxbench::Options o(argc, argv, 2);
  if (role == "idle") return Idle(o);
  if (role == "loop") return Loop(o);
  if (role == "phase") return Phase(o);
  if (role == "wait-answer") return WaitAnswer(o);
  if (role == "wait-send") return WaitSend(o);
  if (role == "wait-blocking") return WaitBlocking(o);
  std::fprintf(stderr, "unknown role %s\n", role.c_str());
  return 2;
}
