// One scan cycle over 0 to 10000 pending requests that have no answer yet:
// each costs one failed claim (a rename) and one directory test, nothing
// is listed and nothing allocated, so the cost per pending request stays
// flat as the list grows. "per_pending" is the cycle's time divided by the
// number of pending requests.
//
// BM_WakeCycle: the wake cycle that one arrived response sets off, with 1 to
// 10000 requests pending (WakeOnChange=1). Each iteration publishes a
// response part (not timed) to one of the pending requests and runs the
// host's loop passes it takes until the cycle has delivered the part the
// last iteration claimed and claimed this one: the change is read and
// filtered in one pass, and its wake runs in the next. The part is not the
// final one, so the request stays pending. Only the request that the change
// names is tried, so the cycle's cost does not grow with the number pending.
//
// The directory goes under $TMPDIR (a real file system).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "async/deliver.h"
#include "async/pending.h"
#include "async/scan.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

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

// A response part of `id`, not the final one, written whole and renamed in.
void PublishPart(const fs::path &dir, int32_t id) {
  unsigned char bytes[24 + 4] = {};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(uint32_t(id) >> (8 * i));
  std::memcpy(bytes + 6, "PEER", 4);
  std::memcpy(bytes + 24, "part", 4);
  char name[32];
  std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
  const fs::path temp = dir / "part.tmp";
  std::FILE *f = std::fopen(temp.string().c_str(), "wb");
  std::fwrite(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  fs::rename(temp, dir / name);
}

int responses = 0;
void YXAPI CountResponses(int32_t kind, const CommEvent *) {
  if (kind == CE_RESPONSE) ++responses;
}

void BM_WakeCycle(benchmark::State &state) {
  const long pending = state.range(0);
  fs::path dir = fs::temp_directory_path() / ("yxbench-wake-" + std::to_string(std::random_device{}()));
  fs::create_directory(dir);
  const std::string config = "CommDir=" + dir.string() +
                             ";WakeOnChange=1;MessageScanTime=100000000;AsyncRequestTimeout=100000000";
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (!comm || !YxCommCreateSocket(comm, 1, "ME", CountResponses)) {
    state.SkipWithError("cannot open a socket");
    return;
  }
  int32_t first = 0;
  for (long i = 0; i < pending; ++i) {
    const int32_t id = YxCommSendRequest(comm, nullptr, "NOBODY", 1, 5, "x", 1);
    if (id <= 0) {
      state.SkipWithError("send failed");
      break;
    }
    if (i == 0) first = id;
  }
  YxHostRunFor(0);  // the cycle that the watch's start asked for
  responses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PublishPart(dir, first);
    state.ResumeTiming();
    // Passes until this part is claimed (and the last one delivered): a
    // change read in one pass is due from the next.
    const int delivered = responses + (yx::QueuedResponses() > 0 ? 1 : 0);
    int passes = 0;
    do YxHostRunFor(0);
    while ((responses < delivered || yx::QueuedResponses() == 0) && ++passes < 1000);
    if (passes == 1000) {
      state.SkipWithError("a part was not claimed");
      break;
    }
  }
  state.counters["pending"] = double(pending);
  YxCommCancelAllRequests(comm, "NOBODY");
  YxCommDestroy(comm);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_WakeCycle)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
