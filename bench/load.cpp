// Many workstations, one server: one `yxcomm serve` with its main directory
// and table directories, and in each directory one requester process that
// sends its next request as soon as the last one ends, for a fixed time.
// Shows whether every directory is served, how evenly, and the total.
//
//   yxbench_load --yxcomm PATH --dir BASE [--dirs 17] [--seconds 10]
//                [--scan 1000] [--no-wake] [--per-scan N] [--timeout 3000]
//                [--requester-scan 1000] [--requester-no-wake]
//                [--requesters N] [--wait-mailbox]
//
// --scan, --no-wake and --per-scan go to the server; the requesters wake on
// change (unless --requester-no-wake) with MessageScanTime=--requester-scan
// and AsyncRequestTimeout=--timeout.
// --requesters N puts N requesters, each with a socket of its own, into the
// main directory alone (one mailbox for all of them), and --wait-mailbox
// gives them WaitForMailbox=1. Prints one RESULT line per directory (or
// requester) and one for the whole run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using yxbench::Die;
using yxbench::NowNs;

constexpr long kMaxDirs = 17;  // the main directory and 16 table entries
constexpr int32_t kEchoCode = 5;
const char kServer[] = "SERVER";
const char kRequester[] = "REQ";
const char kBody[] = "load benchmark..";

std::string TableName(long i) { return "WS" + std::to_string(i); }

// ------------------------------------------------------------ requester

YXCOMM g_comm = nullptr;
int32_t g_id = 0;
uint64_t g_sentNs = 0, g_startNs = 0, g_endNs = 0;
long g_answers = 0, g_timeouts = 0, g_otherErrors = 0, g_sent = 0;
std::vector<uint64_t> g_samples;

void Send() {
  g_sentNs = NowNs();
  g_id = YxCommSendRequest(g_comm, nullptr, kServer, 1, kEchoCode, kBody, sizeof kBody - 1);
  if (g_id <= 0) Die("requester: YxCommSendRequest failed");
  if (g_sentNs >= g_startNs && g_sentNs <= g_endNs) ++g_sent;
}

// Closed loop: the end of one request sends the next, until the window ends.
void YXAPI RequestEvent(int32_t kind, const CommEvent *e) {
  if ((kind != CE_RESPONSE && kind != CE_ERROR) || e->requestId != g_id) return;
  if (kind == CE_RESPONSE && e->lastPart == 0) return;
  const uint64_t now = NowNs();
  const bool counted = g_sentNs >= g_startNs && now <= g_endNs;
  if (kind == CE_RESPONSE && counted) {
    ++g_answers;
    g_samples.push_back(now - g_sentNs);
  } else if (kind == CE_ERROR) {
    const std::string text = static_cast<const char *>(e->data);
    ++(text == "COMMERR:Timeout" ? g_timeouts : g_otherErrors);
  }
  g_id = 0;
  if (now < g_endNs) Send();
}

int Request(const yxbench::Options &o) {
  const std::string dir = o.Get("dir");
  const std::string result = o.Get("result");
  const long timeout = o.Num("timeout", 3000);
  const long scan = o.Num("scan", 1000);
  const bool wake = o.Num("no-wake", 0) == 0;
  g_startNs = uint64_t(std::stoull(o.Get("start")));
  g_endNs = g_startNs + uint64_t(o.Num("seconds", 10)) * 1000000000u;
  const std::string socket = o.Get("socket", kRequester);
  std::string config = "CommDir=" + dir + ";MessageScanTime=" + std::to_string(scan) +
                       ";AsyncRequestTimeout=" + std::to_string(timeout) +
                       ";WakeOnChange=" + (wake ? "1" : "0");
  if (o.Num("wait-mailbox", 0) != 0) config += ";WaitForMailbox=1";
  // Requesters that share a directory share its response names: each runs
  // ids of its own, as hosts on one directory must.
  if (!o.Get("first-id").empty()) config += ";FirstRequestId=" + o.Get("first-id");
  g_comm = YxCommCreate(0, config.c_str());
  if (!g_comm || !YxCommCreateSocket(g_comm, 1, socket.c_str(), RequestEvent))
    Die("requester: cannot open its socket");
  while (NowNs() < g_startNs) YxHostRunFor(1);
  Send();
  // The run, then what is still on its way: a request that ends after the
  // window is not counted, but its timeout is.
  while (NowNs() < g_endNs + uint64_t(timeout + 1000) * 1000000u && (NowNs() < g_endNs || g_id != 0))
    YxHostRunFor(10);
  const yxbench::Summary s = yxbench::Summarise(g_samples);
  std::FILE *f = std::fopen(result.c_str(), "w");
  if (!f) Die("requester: cannot write its result");
  std::fprintf(f, "%ld %ld %ld %.1f %.1f %d %ld\n", g_answers, g_timeouts, g_otherErrors,
               s.medianUs, s.p99Us, g_id != 0 ? 1 : 0, g_sent);
  std::fclose(f);
  YxCommDestroy(g_comm);
  return 0;
}

// ------------------------------------------------------------ the run

// `yxcomm serve` as a child of its own, stopped by SIGTERM at the end.
long StartServer(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int Run(const yxbench::Options &o) {
  const std::string yxcomm = o.Get("yxcomm");
  if (yxcomm.empty()) Die("--yxcomm PATH is needed");
  const std::string base = o.Get("dir", "/dev/shm");
  const long crowd = o.Num("requesters", 0);
  if (crowd < 0 || crowd > 999) Die("--requesters is 1 to 999");
  long dirs = crowd > 0 ? 1 : o.Num("dirs", kMaxDirs);
  if (dirs < 1 || dirs > kMaxDirs) Die("--dirs is 1 to 17");
  const long waitMailbox = o.Num("wait-mailbox", 0) != 0 ? 1 : 0;
  const long count = crowd > 0 ? crowd : dirs;
  const long seconds = o.Num("seconds", 10);
  const long scan = o.Num("scan", 1000);
  const bool wake = o.Num("no-wake", 0) == 0;
  const std::string timeout = std::to_string(o.Num("timeout", 3000));
  const long perScan = o.Num("per-scan", 0);
  const long requesterScan = o.Num("requester-scan", 1000);
  const bool requesterWake = o.Num("requester-no-wake", 0) == 0;
  const std::string top = yxbench::MakeDir(base, "load-");

  std::vector<std::string> paths{top};
  std::vector<std::string> server{yxcomm, "serve", top, "--scan", std::to_string(scan), "--quiet"};
  if (!wake) server.push_back("--no-wake");
  if (perScan > 0) {
    server.push_back("--per-scan");
    server.push_back(std::to_string(perScan));
  }
  for (long i = 1; i < dirs; ++i) {
    yxbench::MakeSubdir(top, TableName(i));
    paths.push_back(top + "/" + TableName(i));
    server.push_back("--dir");
    server.push_back(TableName(i) + "=" + paths.back());
  }
  const long serverId = StartServer(server);
  // The server's start-up and the requesters' own come before the window.
  const uint64_t start = NowNs() + 1500ull * 1000000u;
  std::vector<std::unique_ptr<yxbench::Child>> requesters;
  for (long i = 0; i < count; ++i) {
    std::vector<std::string> args{"request", "--dir", paths[size_t(crowd > 0 ? 0 : i)],
                                  "--result", top + "/result-" + std::to_string(i),
                                  "--start", std::to_string(start), "--seconds",
                                  std::to_string(seconds), "--timeout", timeout,
                                  "--scan", std::to_string(requesterScan),
                                  "--wait-mailbox", std::to_string(waitMailbox)};
    if (!requesterWake) args.push_back("--no-wake");
    if (crowd > 0) {
      args.push_back("--socket");
      args.push_back("R" + std::to_string(i));
      args.push_back("--first-id");
      args.push_back(std::to_string(i * 100000 + 1));
    }
    requesters.push_back(std::make_unique<yxbench::Child>(args));
  }
  bool failed = false;
  for (auto &r : requesters)
    if (r->Wait(uint32_t(seconds * 1000 + 20000)) != 0) failed = true;
  kill(pid_t(serverId), SIGTERM);
  int status = 0;
  for (int i = 0; i < 300 && waitpid(pid_t(serverId), &status, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(pid_t(serverId), &status, WNOHANG) == 0) {
    kill(pid_t(serverId), SIGKILL);
    waitpid(pid_t(serverId), &status, 0);
  }
  if (failed) Die("a requester failed");

  long total = 0, timeouts = 0, errors = 0, fewest = -1, most = 0, unanswered = 0, stuck = 0;
  long sent = 0;
  for (long i = 0; i < count; ++i) {
    std::FILE *f = std::fopen((top + "/result-" + std::to_string(i)).c_str(), "r");
    long answers = 0, t = 0, e = 0, n = 0;
    int left = 0;
    double median = 0, p99 = 0;
    if (!f || std::fscanf(f, "%ld %ld %ld %lf %lf %d %ld", &answers, &t, &e, &median, &p99, &left,
                          &n) != 7)
      Die("a requester left no result");
    std::fclose(f);
    sent += n;
    yxbench::Result("load.dir")
        .Add("dir", crowd > 0 ? "R" + std::to_string(i) : i == 0 ? std::string("main") : TableName(i))
        .Add("answers", answers)
        .Add("timeouts", t)
        .Add("errors", e)
        .Add("median_us", median)
        .Add("p99_us", p99)
        .Print();
    total += answers;
    timeouts += t;
    errors += e;
    stuck += left;
    if (answers == 0) ++unanswered;
    if (fewest < 0 || answers < fewest) fewest = answers;
    if (answers > most) most = answers;
  }
  yxbench::Result("load.total")
      .Add("dir", base)
      .Add("dirs", dirs)
      .Add("requesters", count)
      .Add("wait_mailbox", waitMailbox)
      .Add("sent", sent)
      .Add("seconds", seconds)
      .Add("server_scan_ms", scan)
      .Add("server_wake", long(wake))
      .Add("server_per_scan", perScan > 0 ? perScan : 1)
      .Add("requester_scan_ms", requesterScan)
      .Add("requester_wake", long(requesterWake))
      .Add("answers", total)
      .Add("per_s", double(total) / double(seconds))
      .Add("fewest", fewest)
      .Add("most", most)
      .Add("fewest_over_most", most > 0 ? double(fewest) / double(most) : 0.0)
      .Add("unanswered_dirs", unanswered)
      .Add("timeouts", timeouts)
      .Add("errors", errors)
      .Add("still_pending", stuck)
      .Print();
  yxbench::RemoveTree(top);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "request") return Request(yxbench::Options(argc, argv, 2));
  return Run(yxbench::Options(argc, argv, 1));
}
