// The scripted answerer of the blocking tests: opens a socket, takes one
// request and answers it part by part as its command line says.
//
//   yxpeer script DIR NAME OUTFILE STEP...
//
// STEP is "part:CODE:HEX" (one answer part: decimal code, body in hex; the
// last part given is the final one) or "wait:MS" (run the loop that long
// before the next step). With no part the request is taken and never
// answered. OUTFILE receives "ID CODE HEXBODY" of the request taken.
// Exit status: 0 answered, 2 no request within 20 s, 3 an answer failed,
// 1 a step it cannot read or no socket.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer.h"
#include "yxcomm_host.h"

namespace peer {

namespace {

struct Step {
  bool isPart = false;
  uint32_t code = 0;
  std::vector<uint8_t> body;
  uint32_t waitMs = 0;
};

bool got = false;
Request taken;

void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  if (kind != CE_REQUEST || got) return;
  got = true;
  taken = RequestOf(e);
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

int Script(const Args &a) {
  std::vector<Step> steps;
  size_t lastPart = SIZE_MAX;
  for (const std::string &arg : a.All("steps")) {
    Step s;
    if (!ParseStep(arg.c_str(), s)) return 1;
    if (s.isPart) lastPart = steps.size();
    steps.push_back(s);
  }

  const std::string config = "CommDir=" + a.Text("dir") + ";MessageScanTime=10;AsyncRequestTimeout=60000";
  YXCOMM comm = YxCommCreate(0, config.c_str());
  if (!comm || !YxCommCreateSocket(comm, 2, a.Text("name").c_str(), OnEvent)) return 1;

  for (int slice = 0; slice < 2000 && !got; ++slice) YxHostRunFor(10);
  if (!got) return 2;

  if (FILE *f = std::fopen(a.Text("outfile").c_str(), "w")) {
    std::fprintf(f, "%ld %ld ", static_cast<long>(taken.id), static_cast<long>(taken.code));
    for (char b : taken.body) std::fprintf(f, "%02x", unsigned(uint8_t(b)));
    std::fprintf(f, "\n");
    std::fclose(f);
  }

  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    if (!s.isPart) {
      YxHostRunFor(s.waitMs);
      continue;
    }
    // Each part waits inside the call until the requester took the one
    // before it.
    if (!YxCommSendAnswerPart(comm, taken.Dir(), taken.peerName.c_str(), taken.id, s.code,
                              s.body.data(), static_cast<int32_t>(s.body.size()),
                              i == lastPart ? 1 : 0))
      return 3;
  }
  YxCommDestroy(comm);
  return 0;
}

}  // namespace peer
