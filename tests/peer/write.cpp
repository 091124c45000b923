// One message file written by hand, the way a peer built to the protocol
// may: for the tests of what a change wake must not miss.
//
//   yxpeer write DIR NAME response|request ID rename|link|inplace|placeholder [DELAY_MS]
//
// response: a final part of request ID from socket WRITER, body "arrived";
// request: a request of id ID from socket WRITER, body "asked". The ways:
// rename publishes a whole temporary file; link hard-links it and removes
// the temporary; inplace creates the file under its final name and writes it
// DELAY_MS (100 unless given) later; placeholder creates an empty file under
// the final name and DELAY_MS later renames the whole temporary file over it.
//
//   yxpeer answers DIR FIRST COUNT
//
// The final parts of requests FIRST to FIRST + COUNT - 1 at once, each
// published by rename, body "answer <id>": answers that all lie in the
// directory before their requester's next cycle.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"

namespace peer {

namespace {

namespace fs = std::filesystem;

void Le(std::vector<char> &out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}

void Text(std::vector<char> &out, const std::string &text, size_t field) {
  std::string t = text.substr(0, field - 1);
  t.resize(field, '\0');
  out.insert(out.end(), t.begin(), t.end());
}

void Write(const fs::path &path, const std::vector<char> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<char> FinalPart(int32_t id, const std::string &body) {
  std::vector<char> bytes;
  Le(bytes, uint32_t(id), 4);
  Le(bytes, 0xFFFF, 2);
  Text(bytes, "WRITER", 16);
  Le(bytes, 7, 2);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::string ResponseName(int32_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
  return name;
}

}  // namespace

int WriteAnswers(const Args &a) {
  const fs::path dir = a.Text("dir");
  const int32_t first = int32_t(a.Number("first", 1));
  const long count = a.Number("count", 1);
  for (int32_t id = first; id < first + count; ++id) {
    const fs::path temp = dir / ("writer" + std::to_string(id) + ".tmp");
    Write(temp, FinalPart(id, "answer " + std::to_string(id)));
    std::error_code ec;
    fs::rename(temp, dir / ResponseName(id), ec);
    if (ec) {
      std::fprintf(stderr, "yxpeer answers: %s\n", ec.message().c_str());
      return 1;
    }
  }
  return 0;
}

int WriteByHand(const Args &a) {
  const fs::path dir = a.Text("dir");
  const fs::path target = dir / a.Text("name");
  const std::string kind = a.Text("kind"), way = a.Text("way");
  const int32_t id = int32_t(a.Number("id", 0));
  const long delayMs = a.Number("delay", 100);

  std::vector<char> bytes;
  if (kind == "response") {
    bytes = FinalPart(id, "arrived");
  } else {
    Le(bytes, uint32_t(id), 4);
    Text(bytes, ResponseName(id), 16);
    Text(bytes, "WRITER", 16);
    Le(bytes, 7, 2);
    const std::string body = "asked";
    bytes.insert(bytes.end(), body.begin(), body.end());
  }
  const fs::path temp = dir / ("writer" + std::to_string(id) + ".tmp");
  const auto pause = [delayMs] { std::this_thread::sleep_for(std::chrono::milliseconds(delayMs)); };
  std::error_code ec;
  if (way == "rename") {
    Write(temp, bytes);
    fs::rename(temp, target, ec);
  } else if (way == "link") {
    Write(temp, bytes);
    fs::create_hard_link(temp, target, ec);
    // The reader may hold the file open under the other name for a moment;
    // under Wine that refuses this name's removal (a sharing violation).
    std::error_code removal;
    for (int i = 0; i < 200 && !fs::remove(temp, removal) && removal; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (removal) ec = removal;
  } else if (way == "inplace") {
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    f.flush();
    pause();
    f.write(bytes.data(), std::streamsize(bytes.size()));
  } else if (way == "placeholder") {
    Write(target, {});
    pause();
    Write(temp, bytes);
    fs::rename(temp, target, ec);
  } else {
    std::fprintf(stderr, "yxpeer write: no way %s\n", way.c_str());
    return 2;
  }
  if (ec) {
    std::fprintf(stderr, "yxpeer write: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace peer
