#include "host/withdraw.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "host/host.h"
#include "rules/dump.h"
#include "rules/protocol.h"
#include "system/system.h"
#include "yxcomm.h"

namespace yxcli {

namespace {

struct Sent {
  std::string dirPath;
  std::string target;
  int32_t id;
  std::set<std::string> claimsBefore;
};

std::vector<Sent> g_sent;
std::set<std::string> g_files;

bool EndsWith(const std::string &s, const char *tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::set<std::string> Claims(const std::string &dir) {
  std::set<std::string> out;
  std::vector<std::string> names;
  ListNames(dir, &names);
  for (const std::string &name : names)
    if (EndsWith(name, ".rs!") || EndsWith(name, ".@@@")) out.insert(name);
  return out;
}

// A request file of ours: our id and our socket name as its sender.
bool RequestIsOurs(const std::string &path, int32_t id) {
  uint8_t h[kRequestHeaderSize];
  size_t got = 0;
  if (!ReadHead(path, h, sizeof h, &got) || got < sizeof h) return false;
  DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Request);
  if (m.requestId != id) return false;
  char own[16] = {};
  YxCommGetSocketName(Comm(), own, sizeof own);
  return m.senderName == own;
}

// A response or claim file for our id.
bool ResponseIsOurs(const std::string &path, int32_t id) {
  uint8_t h[24];
  size_t got = 0;
  return ReadHead(path, h, sizeof h, &got) && got >= 4 && Le32(h) == id;
}

// Takes the mailbox away only while it holds this request: it is moved to
// a private name first, so a request another sender wrote meanwhile is
// looked at there and put back.
bool TakeMailbox(const Sent &s) {
  std::string mailbox = s.dirPath + "/" + s.target;
  if (!RequestIsOurs(mailbox, s.id)) return false;
  if (YxCommIsRequestPending(Comm(), s.id)) {
    // The library's own withdrawal: drops the record and the mailbox.
    YxCommCancelAllRequests(Comm(), s.target.c_str());
    return true;
  }
  std::string aside = s.dirPath + "/.yxcli-withdraw-" + std::to_string(ProcessId());
  if (!RenameFile(mailbox, aside)) return false;
  if (RequestIsOurs(aside, s.id)) {
    RemoveFile(aside);
    return true;
  }
  // Not ours after all: back, unless a newer request took the name, which
  // replaces a waiting one anyway.
  if (!RenameNoReplace(aside, mailbox)) RemoveFile(aside);
  return false;
}

// Claims the library made of something planted under the request's
// response name that is no file to read (a FIFO, a link, a directory): each
// goes back under that name, as it lay before. The count put back.
size_t PutBackPlanted(const Sent &s) {
  size_t back = 0;
  std::string name = s.dirPath + "/" + DefaultResponseName(s.id);
  for (const std::string &claim : Claims(s.dirPath)) {
    if (s.claimsBefore.count(claim)) continue;
    std::string path = s.dirPath + "/" + claim;
    FileFacts facts;
    if (!LookAt(path, &facts) || facts.regular) continue;
    if (RenameNoReplace(path, name)) ++back;
  }
  return back;
}

}  // namespace

void NoteRequest(const std::string &dirPath, const std::string &target, int32_t id) {
  g_sent.push_back({dirPath, target, id, Claims(dirPath)});
}

void NoteFinished(int32_t id) {
  for (size_t i = 0; i < g_sent.size(); ++i)
    if (g_sent[i].id == id) {
      if (size_t back = PutBackPlanted(g_sent[i]))
        std::fprintf(stderr,
                     "yxcomm: note: %zu non-regular file(s) planted under the response name %s "
                     "were claimed by the library and put back\n",
                     back, DefaultResponseName(id).c_str());
      g_sent.erase(g_sent.begin() + static_cast<long>(i));
      return;
    }
}

void NoteOwnFile(const std::string &path) { g_files.insert(path); }
void ForgetOwnFile(const std::string &path) { g_files.erase(path); }

std::string WithdrawAll() {
  size_t requests = 0, claims = 0, files = 0, planted = 0;
  for (const Sent &s : g_sent) {
    if (TakeMailbox(s)) ++requests;
    planted += PutBackPlanted(s);
    for (const std::string &name : Claims(s.dirPath)) {
      if (s.claimsBefore.count(name)) continue;
      std::string path = s.dirPath + "/" + name;
      if (ResponseIsOurs(path, s.id) && RemoveFile(path)) ++claims;
    }
  }
  g_sent.clear();
  for (const std::string &path : g_files)
    if (RemoveFile(path)) ++files;
  g_files.clear();
  std::string out;
  auto add = [&](size_t n, const char *one, const char *many) {
    if (!n) return;
    if (!out.empty()) out += ", ";
    out += n == 1 ? one : std::to_string(n) + " " + many;
  };
  add(requests, "its request from the mailbox", "requests from their mailboxes");
  add(claims, "a claim file", "claim files");
  add(files, "a file of its transfer", "files of its transfer");
  if (planted)
    out += std::string(out.empty() ? "" : ", and ") + "put back " + std::to_string(planted) +
           " non-regular file(s) planted under its response name, which the library had claimed";
  return out;
}

}  // namespace yxcli
