// The floor under the library's exchange: the file operations one exchange
// needs, done back to back between two processes with no timer, and a
// Unix-domain-socket round trip for comparison.
//
//   yxbench_floor files --dir BASE [--count N] [--body B]
//   yxbench_floor notify --dir BASE [--count N] [--body B] [--pause MS]
//   yxbench_floor uds [--count N] [--body B]
//
// "files" also times the same operations in one process with nothing to
// wait for: their bare cost, which the library's own overhead is set against.
// "notify" is the notification floor: the same operations between two
// processes that each sleep in inotify on the directory between attempts,
// as a library that wakes on change at best could. With --pause each
// exchange starts after a random pause of up to MS milliseconds, so that both
// sides sleep before it, as they do between the requests of a host (the
// requester sleeps its whole milliseconds and is awake for the rest, as the
// library's latency run is).
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace {

using yxbench::Die;
using yxbench::NowNs;

constexpr size_t kRequestHeader = 38;
constexpr size_t kResponseHeader = 24;
constexpr uint64_t kSpinLimitNs = 10ull * 1000000000u;  // a lost peer ends the run
const char kMailbox[] = "TARGET";

struct Paths {
  std::string dir;
  std::string Join(const char *name) const { return dir + "/" + name; }
};

void WriteWhole(const std::string &path, const std::vector<uint8_t> &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) Die("floor: create failed");
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    Die("floor: write failed");
  close(fd);
}

size_t ReadWhole(int fd, uint8_t *buffer, size_t size) {
  size_t done = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    if (done == size) break;
  }
  return done;
}

void ResponseName(char out[16], int32_t id) { std::snprintf(out, 16, "%08ld.rsp", long(id)); }

// Open, read, close and delete the file at `path`; false when it is not there.
bool TakeFile(const std::string &path, uint8_t *buffer, size_t size, int32_t *id) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = ReadWhole(fd, buffer, size);
  close(fd);
  unlink(path.c_str());
  if (n >= 4 && id != nullptr) std::memcpy(id, buffer, 4);
  return true;
}

bool Claim(const std::string &from, const std::string &to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The answerer's intake, as the library's: the mailbox taken under a name
// of its own by a rename that never replaces, then read and deleted there.
bool TakeRequest(const Paths &p, uint8_t *buffer, size_t size, int32_t *id) {
  const std::string taken = p.Join("00000001.rq!");
  if (!Claim(p.Join(kMailbox), taken)) return false;
  if (!TakeFile(taken, buffer, size, id)) Die("floor: lost request");
  return true;
}

// One side of each exchange, as the library does it: the requester writes
// the request whole under a temporary name and renames it over the mailbox;
// the answerer takes the mailbox, writes the response whole and renames it
// into place without replacing; the requester claims the response by a
// rename that never replaces, then reads and deletes the claim.
void SendRequest(const Paths &p, int32_t id, size_t body) {
  std::vector<uint8_t> bytes(kRequestHeader + body, 'q');
  std::memcpy(bytes.data(), &id, 4);
  std::string temp = p.Join("~req.tmp");
  WriteWhole(temp, bytes);
  if (rename(temp.c_str(), p.Join(kMailbox).c_str()) != 0) Die("floor: rename failed");
}

void SendResponse(const Paths &p, int32_t id, size_t body) {
  std::vector<uint8_t> bytes(kResponseHeader + body, 'r');
  std::memcpy(bytes.data(), &id, 4);
  char name[16];
  ResponseName(name, id);
  std::string temp = p.Join("~rsp.tmp");
  WriteWhole(temp, bytes);
  if (!Claim(temp, p.Join(name))) Die("floor: response rename failed");
}

bool ClaimAndRead(const Paths &p, int32_t id, uint8_t *buffer, size_t size) {
  char name[16];
  ResponseName(name, id);
  char claim[16];
  std::snprintf(claim, sizeof claim, "%08lx.rs!", static_cast<unsigned long>(id));
  if (!Claim(p.Join(name), p.Join(claim))) return false;
  return TakeFile(p.Join(claim), buffer, size, nullptr);
}

int AnswerFiles(const yxbench::Options &o) {
  Paths p{o.Get("dir")};
  const long count = o.Num("count", 1000);
  const size_t body = static_cast<size_t>(o.Num("body", 16));
  std::vector<uint8_t> buffer(kRequestHeader + 4096);
  for (long i = 0; i < count; ++i) {
    int32_t id = 0;
    const uint64_t start = NowNs();
    while (!TakeRequest(p, buffer.data(), buffer.size(), &id)) {
      if (NowNs() - start > kSpinLimitNs) Die("floor: no request came");
    }
    SendResponse(p, id, body);
  }
  return 0;
}

// Sleeps until the directory changes (any event of the mask), reading the
// whole batch that is queued.
class ChangeWaiter {
 public:
  explicit ChangeWaiter(const std::string &dir) {
    fd_ = inotify_init1(IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                                           IN_DELETE) < 0)
      Die("floor: inotify failed");
  }
  ~ChangeWaiter() { close(fd_); }
  void Wait() {
    alignas(struct inotify_event) char buffer[4096];
    if (read(fd_, buffer, sizeof buffer) <= 0) Die("floor: inotify read failed");
  }

 private:
  int fd_ = -1;
};

double RusageCpuUs(int who) {
  struct rusage u {};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

int AnswerNotify(const yxbench::Options &o) {
  Paths p{o.Get("dir")};
  const long count = o.Num("count", 1000);
  const size_t body = static_cast<size_t>(o.Num("body", 16));
  std::vector<uint8_t> buffer(kRequestHeader + 4096);
  ChangeWaiter changes(p.dir);
  for (long i = 0; i < count; ++i) {
    int32_t id = 0;
    while (!TakeRequest(p, buffer.data(), buffer.size(), &id)) changes.Wait();
    SendResponse(p, id, body);
  }
  return 0;
}

int Notify(const yxbench::Options &o) {
  const std::string base = o.Get("dir", "/tmp");
  const long count = o.Num("count", 5000);
  const size_t body = static_cast<size_t>(o.Num("body", 16));
  std::vector<uint8_t> buffer(kResponseHeader + 16384);
  const long pauseMs = o.Num("pause", 0);
  Paths p{yxbench::MakeDir(base, "floor-notify-")};
  ChangeWaiter changes(p.dir);
  uint32_t seed = 12345;
  const double cpu0 = RusageCpuUs(RUSAGE_SELF);
  yxbench::Child answerer({"answer-notify", "--dir", p.dir, "--count", std::to_string(count),
                           "--body", std::to_string(body)});
  // The answerer's watch must be set before the first request goes.
  usleep(200000);
  std::vector<uint64_t> samples;
  const uint64_t wall0 = NowNs();
  for (long i = 1; i <= count; ++i) {
    if (pauseMs > 0) {
      // As the library's latency run waits (yxbench_exchange --pause): the
      // whole milliseconds asleep, the rest awake, to the microsecond.
      seed = seed * 1103515245u + 12345u;
      const uint64_t us = (seed >> 8) % static_cast<uint32_t>(pauseMs * 1000);
      const uint64_t end = NowNs() + us * 1000u;
      usleep(static_cast<useconds_t>(us / 1000u * 1000u));
      while (NowNs() < end) {
      }
    }
    const uint64_t t0 = NowNs();
    const int32_t id = static_cast<int32_t>(i);
    SendRequest(p, id, body);
    while (!ClaimAndRead(p, id, buffer.data(), buffer.size())) changes.Wait();
    samples.push_back(NowNs() - t0);
  }
  const double seconds = static_cast<double>(NowNs() - wall0) / 1e9;
  if (answerer.Wait(10000) != 0) Die("floor: answerer failed");
  const double cpu = RusageCpuUs(RUSAGE_SELF) - cpu0 + RusageCpuUs(RUSAGE_CHILDREN);
  yxbench::Result(pauseMs > 0 ? "floor.notify_paused" : "floor.notify")
      .Add("dir", base)
      .Add("pause_ms", static_cast<double>(pauseMs))
      .Add(yxbench::Summarise(samples))
      .Add("per_s", static_cast<double>(count) / seconds)
      .Add("cpu_us_per_exchange_both", cpu / static_cast<double>(count))
      .Print();
  yxbench::RemoveTree(p.dir);
  return 0;
}

int Files(const yxbench::Options &o) {
  const std::string base = o.Get("dir", "/tmp");
  const long count = o.Num("count", 5000);
  const size_t body = static_cast<size_t>(o.Num("body", 16));
  std::vector<uint8_t> buffer(kResponseHeader + 16384);

  // Bare cost: every operation of one exchange, one after the other.
  {
    Paths p{yxbench::MakeDir(base, "floor-ops-")};
    std::vector<uint8_t> request(kRequestHeader + 4096);
    std::vector<uint64_t> samples;
    const uint64_t cpu0 = yxbench::ProcessCpuNs();
    for (long i = 1; i <= count; ++i) {
      const uint64_t t0 = NowNs();
      int32_t id = static_cast<int32_t>(i), got = 0;
      SendRequest(p, id, body);
      if (!TakeRequest(p, request.data(), request.size(), &got)) Die("floor: lost request");
      SendResponse(p, got, body);
      if (!ClaimAndRead(p, id, buffer.data(), buffer.size())) Die("floor: lost response");
      samples.push_back(NowNs() - t0);
    }
    const uint64_t cpu = yxbench::ProcessCpuNs() - cpu0;
    yxbench::Result("floor.ops")
        .Add("dir", base)
        .Add(yxbench::Summarise(samples))
        .Add("cpu_us_per_exchange", static_cast<double>(cpu) / 1000.0 / static_cast<double>(count))
        .Print();
    yxbench::RemoveTree(p.dir);
  }

  // Between two processes, each polling without pause.
  {
    Paths p{yxbench::MakeDir(base, "floor-rt-")};
    yxbench::Child answerer({"answer-files", "--dir", p.dir, "--count", std::to_string(count),
                             "--body", std::to_string(body)});
    std::vector<uint64_t> samples;
    const uint64_t wall0 = NowNs();
    for (long i = 1; i <= count; ++i) {
      const uint64_t t0 = NowNs();
      const int32_t id = static_cast<int32_t>(i);
      SendRequest(p, id, body);
      while (!ClaimAndRead(p, id, buffer.data(), buffer.size())) {
        if (NowNs() - t0 > kSpinLimitNs) Die("floor: no response came");
      }
      samples.push_back(NowNs() - t0);
    }
    const double seconds = static_cast<double>(NowNs() - wall0) / 1e9;
    if (answerer.Wait(10000) != 0) Die("floor: answerer failed");
    yxbench::Result("floor.files")
        .Add("dir", base)
        .Add(yxbench::Summarise(samples))
        .Add("per_s", static_cast<double>(count) / seconds)
        .Print();
    yxbench::RemoveTree(p.dir);
  }
  return 0;
}

bool Full(int fd, void *data, size_t size, bool out) {
  auto *p = static_cast<uint8_t *>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = out ? write(fd, p + done, size - done) : read(fd, p + done, size - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int AnswerUds(const yxbench::Options &o) {
  const int fd = static_cast<int>(o.Num("fd", -1));
  const long count = o.Num("count", 1000);
  const size_t body = static_cast<size_t>(o.Num("body", 16));
  std::vector<uint8_t> request(kRequestHeader + body), response(kResponseHeader + body, 'r');
  for (long i = 0; i < count; ++i) {
    if (!Full(fd, request.data(), request.size(), false)) return 1;
    std::memcpy(response.data(), request.data(), 4);
    if (!Full(fd, response.data(), response.size(), true)) return 1;
  }
  return 0;
}

int Uds(const yxbench::Options &o) {
  const long count = o.Num("count", 20000);
  const size_t body = static_cast<size_t>(o.Num("body", 16));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) Die("uds: socketpair failed");
  yxbench::Child answerer({"answer-uds", "--fd", std::to_string(fds[1]), "--count",
                           std::to_string(count), "--body", std::to_string(body)});
  close(fds[1]);
  std::vector<uint8_t> request(kRequestHeader + body, 'q'), response(kResponseHeader + body);
  std::vector<uint64_t> samples;
  const uint64_t wall0 = NowNs();
  for (long i = 1; i <= count; ++i) {
    const uint64_t t0 = NowNs();
    const int32_t id = static_cast<int32_t>(i);
    std::memcpy(request.data(), &id, 4);
    if (!Full(fds[0], request.data(), request.size(), true)) Die("uds: write failed");
    if (!Full(fds[0], response.data(), response.size(), false)) Die("uds: read failed");
    samples.push_back(NowNs() - t0);
  }
  const double seconds = static_cast<double>(NowNs() - wall0) / 1e9;
  close(fds[0]);
  if (answerer.Wait(10000) != 0) Die("uds: answerer failed");
  yxbench::Result("floor.uds")
      .Add(yxbench::Summarise(samples))
      .Add("per_s", static_cast<double>(count) / seconds)
      .Print();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s files|notify|uds [--dir BASE] [--count N] [--body B]\n", argv[0]);
    return 2;
  }
  const std::string role = argv[1];
  yxbench::Options o(argc, argv, 2);
  if (role == "files") return Files(o);
  if (role == "uds") return Uds(o);
  if (role == "notify") return Notify(o);
  if (role == "answer-notify") return AnswerNotify(o);
  if (role == "answer-files") return AnswerFiles(o);
  if (role == "answer-uds") return AnswerUds(o);
  std::fprintf(stderr, "unknown role %s\n", role.c_str());
  return 2;
}
