/*
 * Describes directory entries in words and tracks how a directory changes. Full listings and
 * single change notices both read an entry through the same lookup and compare it with the same
 * record of what was seen, so a change reported by one is not repeated by the other. Describing a
 * message file opens it again after that lookup, so the file may have changed or gone in between,
 * and the text says so.
 */
#include "host/dirview.h"

#include <algorithm>
#include <cctype>

#include "host/ownfiles.h"
#include "rules/dump.h"
#include "rules/spared.h"
#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

namespace {

// One look at an entry, its link itself: false when it is gone.
bool EntryAt(const std::string &dir, const std::string &name, DirEntryInfo *out) {
  FileFacts facts;
  // On failure *out is left as it was; Notice relies on this and fills in the name alone.
  if (!LookAt(dir + "/" + name, &facts)) return false;
  out->name = name;
  out->size = facts.size;
  out->directory = facts.directory;
  out->link = facts.link;
  out->changeNs = facts.changeNs;
  return true;
}

}  // namespace

bool ListEntries(const std::string &dir, std::vector<DirEntryInfo> *out) {
  out->clear();
  std::vector<std::string> names;
  if (!ListNames(dir, &names)) return false;
  for (const std::string &name : names) {
    DirEntryInfo info;
    if (!EntryAt(dir, name, &info)) continue;  // gone between the listing and the look
    out->push_back(info);
  }
  std::sort(out->begin(), out->end(),
            [](const DirEntryInfo &a, const DirEntryInfo &b) { return a.name < b.name; });
  return true;
}

std::string ShownName(const std::string &name) {
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\') return Quoted(name);
  }
  return name;
}

std::string Describe(const std::string &dir, const DirEntryInfo &entry) {
  DirEntryInfo e = entry;
  const std::string &realName = entry.name;
  e.name = ShownName(entry.name);
  std::string size = std::to_string(e.size) + " bytes";
  // Directories and links are answered before anything is opened, so a link is never followed to
  // its target.
  if (e.directory) return e.name + ": directory";
  if (e.link) return e.name + ": symbolic link";
  std::string lower = Lower(realName);
  size_t dot = lower.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : lower.substr(dot + 1);
  if (IsKeptForOthers(realName)) return e.name + ": kept for other programs, " + size;
  if (ext == "slb")
    return e.name + (realName.size() == 10 ? ": SLB file, " : ": SLB-like file (not 10 characters), ") +
           size;
  if (ext == "tst" || ext == "qqq") return e.name + ": probe file, " + size;
  if (realName.rfind(".yxlock-", 0) == 0)
    return e.name + ": the turn of yxcomm's senders at a mailbox, " + size;
  if (IsOwnFileName(realName))
    return e.name + ": file of a transfer in progress, " + size;
  MessageKind kind;
  if (!KindFromName(realName, &kind)) return e.name + ": other file, " + size;
  // The header and the start of the body are enough for a summary.
  std::vector<uint8_t> bytes(256);
  size_t got = 0;
  // A file taken (renamed away, removed) between the look and the read is
  // not a short file: it is said to have gone.
  if (!ReadHead(dir + "/" + realName, bytes.data(), bytes.size(), &got))
    return e.name + ": gone again before it could be read";
  // A full buffer is the normal case for a long file, so only a read that ends short of both
  // limits counts: 100 bytes from a file of 1000 does, 256 of 1000 or 100 of 100 does not.
  if (got < bytes.size() && got < e.size)
    return e.name + ": changed while it was read (" + std::to_string(got) + " of its " + size +
           " were there)";
  bytes.resize(got);
  DecodedMessage m = DecodeMessage(bytes.data(), bytes.size(), kind);
  // The decoder saw 256 bytes at most, so the lengths are set from the file's real size. With a
  // body offset of 64, say, a file of 1000 bytes has a body of 936, of which 192 are at hand for
  // the summary. The comparisons keep the unsigned subtractions from wrapping.
  m.fileLength = e.size;
  if (m.headerComplete && e.size >= m.bodyOffset) m.bodyLength = e.size - m.bodyOffset;
  size_t available = bytes.size() > m.bodyOffset ? bytes.size() - m.bodyOffset : 0;
  std::string what;
  if (kind == MessageKind::Request)
    what = ext.empty()      ? "mailbox of socket " + e.name
           : ext == "rq!"   ? "request taken in by its receiver"
                            : "carbon copy of a request";
  else if (ext == "rsp")
    what = "response";
  else if (ext == "rs!")
    what = "response claimed by its requester";
  else
    what = "response claimed by a blocking requester";
  return e.name + ": " + what + ", " + size + "; " + Summary(m, bytes.data(), available);
}

// Size and change time are compared together, so a rewrite that keeps the size still shows by its
// time. The old record is read before the new one is written, because Notice passes seen_ itself
// as *into.
void DirWatcher::Compare(const DirEntryInfo &e, Seen *into, const Report &report) const {
  const auto key = std::make_pair(e.size, e.changeNs);
  auto it = seen_.find(e.name);
  if (it == seen_.end())
    report(Change::Appeared, e);
  else if (it->second != key)
    report(Change::Changed, e);
  (*into)[e.name] = key;
}

void DirWatcher::Notice(const std::string &name, bool arrived, const Report &report) {
  DirEntryInfo e;
  if (EntryAt(dir_, name, &e)) {
    Compare(e, &seen_, report);
    return;
  }
  e.name = name;
  // A known name is forgotten before it is reported gone, so its next arrival counts as new. An
  // unknown name that did not arrive is passed over in silence.
  auto it = seen_.find(name);
  if (it != seen_.end()) {
    seen_.erase(it);
    report(Change::Gone, e);
  } else if (arrived) {
    // Not noted in seen_, so a later Look does not report the same file as gone.
    e.vanished = true;
    report(Change::Appeared, e);
  }
}

// The first look finds seen_ empty and reports every entry as appeared. A directory that cannot be
// listed counts as empty, so all names seen before are reported gone.
void DirWatcher::Look(const Report &report) {
  std::vector<DirEntryInfo> now;
  ListEntries(dir_, &now);
  // Collected apart from seen_, which must stay unchanged until the loop below has found the names
  // that are missing now.
  Seen next;
  for (auto &e : now) Compare(e, &next, report);
  for (auto &kv : seen_) {
    if (!next.count(kv.first)) {
      DirEntryInfo gone;
      gone.name = kv.first;
      report(Change::Gone, gone);
    }
  }
  seen_ = std::move(next);
}

}  // namespace yxcli
