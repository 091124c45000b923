// A scripted peer for the blocking tests: a host of the shared library that
// opens a socket, takes one request and answers it part by part as its
// command line says.
//
//   blk_peer DIR NAME OUTFILE STEP...
//
// STEP is "part:CODE:HEX" (one answer part: decimal code, body in hex; the
// last part given is the final one) or "wait:MS" (run the loop that long
// before the next step). With no part the request is taken and never
// answered. OUTFILE receives "ID CODE HEXBODY" of the request taken.
// Exit status: 0 answered, 2 no request within 20 s, 3 an answer failed,
// 1 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

struct Step {
  bool isPart = false;
  uint32_t code = 0;
  std::vector<uint8_t> body;
  uint32_t waitMs = 0;
};

struct Taken {
  bool got = false;
  int32_t id = 0;
  std::string dirName;
  bool mainDir = true;
  std::string peerName;
  int32_t code = 0;
  std::vector<uint8_t> body;
} g_taken;

void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  if (kind != CE_REQUEST || g_taken.got) return;
  g_taken.got = true;
  g_taken.id = e->requestId;
  g_taken.mainDir = e->dirName == nullptr;
  if (e->dirName) g_taken.dirName = e->dirName;
  g_taken.peerName = e->peerName ? e->peerName : "";
  g_taken.code = e->code;
  const auto *d = static_cast<const uint8_t *>(e->data);
  if (d && e->length > 0) g_taken.body.assign(d, d + e->length);
}

bool ParseHex(const char *text, std::vector<uint8_t> &out) {
  const size_t n = std::strlen(text);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    unsigned long v = std::strtoul(pair, &end, 16);
    if (*end != '\0') return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool ParseStep(const char *arg, Step &step) {
  if (std::strncmp(arg, "wait:", 5) == 0) {
    step.waitMs = static_cast<uint32_t>(std::strtoul(arg + 5, nullptr, 10));
    return true;
  }
  if (std::strncmp(arg, "part:", 5) != 0) return false;
  char *end = nullptr;
  step.isPart = true;
  step.code = static_cast<uint32_t>(std::strtoul(arg + 5, &end, 10));
  if (*end != ':') return false;
  return ParseHex(end + 1, step.body);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 1;
  const std::string dir = argv[1];
  const char *name = argv[2];
  const char *outFile = argv[3];
  std::vector<Step> steps;
  size_t lastPart = SIZE_MAX;
  for (int i = 4; i < argc; ++i) {
    Step s;
    if (!ParseStep(argv[i], s)) return 1;
    if (s.isPart) lastPart = steps.size();
    steps.push_back(s);
  }

  const std::string config = "CommDir=" + dir + ";MessageScanTime=10;AsyncRequestTimeout=60000";
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (!comm || !YxCommCreateSocket(comm, 2, name, OnEvent)) return 1;

  for (int slice = 0; slice < 2000 && !g_taken.got; ++slice) YxHostRunFor(10);
  if (!g_taken.got) return 2;

  if (FILE *f = std::fopen(outFile, "w")) {
    std::fprintf(f, "%ld %ld ", static_cast<long>(g_taken.id), static_cast<long>(g_taken.code));
    for (uint8_t b : g_taken.body) std::fprintf(f, "%02x", b);
    std::fprintf(f, "\n");
    std::fclose(f);
  }

  const char *dirName = g_taken.mainDir ? nullptr : g_taken.dirName.c_str();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    if (!s.isPart) {
      YxHostRunFor(s.waitMs);
      continue;
    }
    // Each part waits inside the call until the requester took the one
    // before it.
    if (!YxCommSendAnswerPart(comm, dirName, g_taken.peerName.c_str(), g_taken.id, s.code,
                              s.body.data(), static_cast<int32_t>(s.body.size()),
                              i == lastPart ? 1 : 0))
      return 3;
  }
  YxCommDestroy(comm);
  return 0;
}
