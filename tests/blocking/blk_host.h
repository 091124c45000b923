// The requesting host of the blocking tests: a communicator with its
// socket, a log of every event (and whether it came while a blocking call
// waited), a prompt handler with scripted answers, and a peer written by
// hand that answers from a host timer, as a program that does not use
// this library would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "event.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace blk {

struct Event : yxtest::EventCopy {
  bool duringBlocking;
};

struct Prompt {
  std::string text;
  std::string caption;
  uint32_t buttons;
  uint32_t tick;
};

// Per test process (each test runs in its own process).
inline YXCOMM g_comm = nullptr;
inline bool g_inBlocking = false;
inline std::vector<Event> g_events;
inline std::vector<Prompt> g_prompts;
// Answers for the Retry/Cancel question, in order; Cancel once they run out.
inline std::deque<int32_t> g_answers;
// Runs while a question is "on screen", before it is answered.
inline std::function<void(const Prompt &)> g_onPrompt;

inline void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  g_events.push_back(Event{yxtest::CopyEvent(kind, *e, g_comm), g_inBlocking});
}

inline int32_t YXAPI OnPrompt(void *, const char *text, const char *caption, uint32_t buttons) {
  Prompt p{text, caption, buttons, YxHostTickCount()};
  g_prompts.push_back(p);
  if (g_onPrompt) g_onPrompt(p);
  if (buttons == YX_MB_OK) return YX_IDOK;
  if (g_answers.empty()) return YX_IDCANCEL;
  int32_t a = g_answers.front();
  g_answers.pop_front();
  return a;
}

inline std::vector<Event> EventsOf(int32_t kind) {
  std::vector<Event> out;
  for (auto &e : g_events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

inline std::string Hex(const std::string &bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Opens the requesting host: socket "REQ" in `dir` with the given extra
// configuration.
inline void OpenHost(const std::string &dir, const std::string &extra) {
  g_events.clear();
  g_prompts.clear();
  g_answers.clear();
  g_onPrompt = nullptr;
  const std::string config = "CommDir=" + dir + ";MessageScanTime=10;" + extra;
  g_comm = YxCommCreate(0, config.c_str());
  ASSERT_NE(g_comm, nullptr);
  ASSERT_EQ(YxCommCreateSocket(g_comm, 9, "REQ", OnEvent), 1);
  YxHostSetPromptHandler(OnPrompt, nullptr);
}

// The caller's buffer with room for responseSize + 1 bytes and a guard
// behind it that must never be touched.
struct Buffer {
  static constexpr uint8_t kFill = 0xCC;
  static constexpr int kGuard = 32;
  explicit Buffer(int32_t responseSize)
      : size(responseSize), bytes(size_t(responseSize) + 1 + kGuard, kFill) {}
  uint8_t *data() { return bytes.data(); }
  std::string Placed(int32_t n) const { return std::string(bytes.begin(), bytes.begin() + n); }
  bool GuardIntact() const {
    for (size_t i = size_t(size) + 1; i < bytes.size(); ++i)
      if (bytes[i] != kFill) return false;
    return true;
  }
  int32_t size;
  std::vector<uint8_t> bytes;
};

struct Call {
  int32_t result = -1;
  int32_t length = -12345;
};

// The blocking request with the event log marking what came meanwhile.
inline Call Blocking(const char *dirName, const char *peer, int32_t mode, uint32_t kind,
                     const void *data, int32_t length, Buffer &buffer) {
  Call c;
  g_inBlocking = true;
  c.result = YxCommSendRequestBlocking(g_comm, nullptr, dirName, peer, mode, kind, data, length,
                                       buffer.data(), buffer.size, &c.length);
  g_inBlocking = false;
  return c;
}

inline std::string FetchBody(const std::string &remote, const std::string &local) {
  std::string body = remote;
  body.push_back('\0');
  body += local;
  body.push_back('\0');
  return body;
}

inline void Le16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v & 0xFF));
  out.push_back(uint8_t(v >> 8));
}
inline void Le32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void Text16(std::vector<uint8_t> &out, const std::string &text) {
  for (size_t i = 0; i < 16; ++i) out.push_back(i < text.size() ? uint8_t(text[i]) : 0);
}

// A response file as any peer writes it.
inline std::vector<uint8_t> ResponseBytes(int32_t id, bool final, uint16_t code,
                                          const std::string &body, const std::string &sender = "HAND") {
  std::vector<uint8_t> b;
  Le32(b, uint32_t(id));
  Le16(b, final ? 0xFFFF : 0);
  Text16(b, sender);
  Le16(b, code);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A request file addressed to some socket, as any peer writes it.
inline std::vector<uint8_t> RequestBytes(int32_t id, const std::string &sender, uint16_t code,
                                         const std::string &body) {
  std::vector<uint8_t> b;
  Le32(b, uint32_t(id));
  char name[16] = {};
  std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
  Text16(b, name);
  Text16(b, sender);
  Le16(b, code);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Writes under a temporary name and renames into place, so a reader never
// finds half a file.
inline void Publish(const std::string &path, const std::vector<uint8_t> &bytes) {
  const std::string temp = path + ".part";
  yxtest::WriteBytes(temp, bytes);
  ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
}

inline std::string ResponseName(int32_t id) {
  char name[16];
  std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
  return name;
}

// A peer that this library did not build: a host timer that watches the
// mailbox of `name`, takes the request (reading its id, deleting the file)
// and writes the scripted parts one at a time, each once the requester has
// taken the one before.
class HandPeer {
 public:
  struct Part {
    uint16_t code;
    std::string body;
    uint32_t delayMs = 0;  // after the previous step
    int32_t id = 0;        // id inside the file; 0: the id of the request taken
    int finalFlag = -1;    // -1: final when it is the last part
  };

  HandPeer(std::string dir, std::string name, std::vector<Part> parts)
      : dir_(std::move(dir)), name_(std::move(name)), parts_(std::move(parts)) {
    timer_ = YxHostSetTimer(5, &HandPeer::Tick, this);
  }
  ~HandPeer() {
    if (timer_) YxHostKillTimer(timer_);
  }
  HandPeer(const HandPeer &) = delete;
  HandPeer &operator=(const HandPeer &) = delete;

  // Runs (inside the timer) once the request has been taken, before the
  // first part.
  std::function<void(int32_t id)> onTaken;

  int32_t requestId() const { return id_; }
  bool done() const { return next_ >= parts_.size() && taken_; }

 private:
  static void YXAPI Tick(uint32_t, void *context) { static_cast<HandPeer *>(context)->Step(); }

  void Step() {
    const std::string mailbox = dir_ + "/" + name_;
    if (!taken_) {
      if (!yxtest::Exists(mailbox)) return;
      auto bytes = yxtest::ReadBytes(mailbox);
      if (bytes.size() < 4) return;
      id_ = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                    uint32_t(bytes[3]) << 24);
      std::remove(mailbox.c_str());
      taken_ = true;
      lastStep_ = YxHostTickCount();
      if (onTaken) onTaken(id_);
      return;
    }
    if (next_ >= parts_.size()) return;
    const Part &p = parts_[next_];
    const int32_t id = p.id ? p.id : id_;
    const std::string path = dir_ + "/" + ResponseName(id_);
    if (yxtest::Exists(path)) return;  // the previous part is not taken yet
    if (YxHostTickCount() - lastStep_ < p.delayMs) return;
    const bool final = p.finalFlag < 0 ? next_ + 1 == parts_.size() : p.finalFlag != 0;
    Publish(path, ResponseBytes(id, final, p.code, p.body));
    lastStep_ = YxHostTickCount();
    ++next_;
  }

  std::string dir_, name_;
  std::vector<Part> parts_;
  uint32_t timer_ = 0;
  bool taken_ = false;
  int32_t id_ = 0;
  size_t next_ = 0;
  uint32_t lastStep_ = 0;
};

}  // namespace blk
