// One scan cycle over 0 to 10000 pending requests that have no answer yet:
// each costs one failed claim (a rename) and one directory test, nothing
// is listed and nothing allocated, so the cost per pending request stays
// flat as the list grows. "per_pending" is the cycle's time divided by the
// number of pending requests.
//
// The directory goes under $TMPDIR (a real file system).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "async/pending.h"
#include "async/scan.h"
#include "yxcomm.h"

namespace {

namespace fs = std::filesystem;

void YXAPI Ignore(int32_t, const CommEvent *) {}

void BM_ScanCycle(benchmark::State &state) {
  const long pending = state.range(0);
  fs::path dir = fs::temp_directory_path() / ("yxbench-scan-" + std::to_string(std::random_device{}()));
  fs::create_directory(dir);
  // The timer never fires: the benchmark runs the cycles itself.
  const std::string config =
      "CommDir=" + dir.string() + ";MessageScanTime=100000000;AsyncRequestTimeout=100000000";
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (!comm || !YxCommCreateSocket(comm, 1, "ME", Ignore)) {
    state.SkipWithError("cannot open a socket");
    return;
  }
  for (long i = 0; i < pending; ++i) {
    if (YxCommSendRequest(comm, nullptr, "NOBODY", 1, 5, "x", 1) <= 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  for (auto _ : state) yx::ScanTick();
  if (yx::PendingCount() != pending) state.SkipWithError("a request ended during the cycles");
  state.counters["pending"] = double(pending);
  if (pending > 0)
    state.counters["per_pending"] = benchmark::Counter(
        double(pending) * double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The records belong to the process: cancel them before the next size.
  YxCommCancelAllRequests(comm, "NOBODY");
  YxCommDestroy(comm);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ScanCycle)
    ->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
