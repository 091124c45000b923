// One scan cycle inside one process, against what lies in the directory:
// unrelated files (a busy share), and the two passes that list the
// directory (the SLB scan and the cleanup), whose cost grows with every
// file in it. Pending requests: yxbench_scan_cycle.
//
// The directories go under $YXBENCH_DIR (default /dev/shm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "async/incoming.h"
#include "async/scan.h"
#include "common.h"
#include "yxcomm.h"

namespace {

std::string Base() {
  const char *dir = std::getenv("YXBENCH_DIR");
  return dir && *dir ? dir : "/dev/shm";
}

void Touch(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) yxbench::Die("cannot create a file");
  close(fd);
}

void Fill(const std::string &dir, long count, const char *format) {
  char name[64];
  for (long i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, format, i);
    Touch(dir + "/" + name);
  }
}

void YXAPI Ignore(int32_t, const CommEvent *) {}

// A communicator on `dir` whose timer never fires: the benchmark runs the
// cycles itself.
struct Host {
  YXCOMM comm = nullptr;
  explicit Host(const std::string &dir) {
    const std::string config =
        "CommDir=" + dir + ";MessageScanTime=100000000;AsyncRequestTimeout=100000000";
    comm = YxCommCreate(0, config.c_str());
    if (!comm || !YxCommCreateSocket(comm, 1, "ME", Ignore)) yxbench::Die("cannot open a socket");
  }
  ~Host() { YxCommDestroy(comm); }
};

// A cycle with N unrelated files in the directory. Every twentieth cycle is
// the SLB scan's, so the mean carries a twentieth of one listing.
void BM_CycleUnrelatedFiles(benchmark::State &state) {
  const std::string dir = yxbench::MakeDir(Base(), "scan-unrelated-");
  Fill(dir, state.range(0), "data%06ld.bin");
  {
    Host host(dir);
    for (auto _ : state) yx::ScanTick();
  }
  state.counters["files"] = double(state.range(0));
  yxbench::RemoveTree(dir);
}
BENCHMARK(BM_CycleUnrelatedFiles)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What every cycle does in each directory besides the SLB scan: look for
// its mailbox file (here: none there), among N unrelated files.
void BM_RequestIntake(benchmark::State &state) {
  const std::string dir = yxbench::MakeDir(Base(), "scan-intake-");
  Fill(dir, state.range(0), "data%06ld.bin");
  {
    Host host(dir);
    for (auto _ : state) benchmark::DoNotOptimize(yx::ReceiveRequest(nullptr, dir.c_str()));
  }
  state.counters["files"] = double(state.range(0));
  yxbench::RemoveTree(dir);
}
BENCHMARK(BM_RequestIntake)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The SLB scan of one directory on its own: one listing.
void BM_SlbScan(benchmark::State &state) {
  const std::string dir = yxbench::MakeDir(Base(), "scan-slb-");
  Fill(dir, state.range(0), "data%06ld.bin");
  {
    Host host(dir);
    for (auto _ : state) yx::ScanSlbFiles(nullptr, dir.c_str());
  }
  state.counters["files"] = double(state.range(0));
  yxbench::RemoveTree(dir);
}
BENCHMARK(BM_SlbScan)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The cleanup over files it must spare (names whose extension is SLB): a
// listing and a name test per file.
void BM_CleanupSpared(benchmark::State &state) {
  const std::string dir = yxbench::MakeDir(Base(), "scan-spared-");
  Fill(dir, state.range(0), "F%07ld.SLB");
  {
    Host host(dir);
    for (auto _ : state) YxCommCommDirCleanup(host.comm);
  }
  state.counters["files"] = double(state.range(0));
  yxbench::RemoveTree(dir);
}
BENCHMARK(BM_CleanupSpared)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The cleanup over stale files it deletes: listing and one delete per file.
void BM_CleanupDeletes(benchmark::State &state) {
  const std::string dir = yxbench::MakeDir(Base(), "scan-stale-");
  {
    Host host(dir);
    for (auto _ : state) {
      state.PauseTiming();
      Fill(dir, state.range(0), "%08lx.rs!");
      state.ResumeTiming();
      YxCommCommDirCleanup(host.comm);
    }
  }
  state.counters["files"] = double(state.range(0));
  yxbench::RemoveTree(dir);
}
BENCHMARK(BM_CleanupDeletes)->Arg(1000)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
