// File transfer through a peer: fetch a file from it, or push one to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace yxcli {

struct Transfer {
  std::string dirName;  // "" for the main directory
  std::string target;
  std::string remote;
  std::string local;  // the user's file: where a fetch leaves it, what a push sends
  bool blocking = false;
  uint32_t guardMs = 15000;
  bool json = false;
  int verbosity = 1;
  std::vector<uint8_t> content;  // a push's file, read by PushFits
  uint32_t mailboxWaitMs = 10000;  // as AsyncRequest's
  bool replace = false;
};

// A short name, new in this process, that a file is written under before
// it is renamed into place beside its final name.
std::string PartTempName();

// A remote name the command line gives: not empty, and with its zero byte
// and `contentBytes` within what a receiver takes. False with the reason.
bool CheckRemote(const std::string &remote, size_t contentBytes, std::string *why);
// Where a fetch leaves its file: not empty and not a directory (a wrong
// command line: kExitUsage), and in a directory that exists (kExitNetwork
// otherwise). kExitOk when it can be used, else the status, with why.
int CheckLocalTarget(const std::string &local, std::string *why);

struct TransferResult {
  int exit = 0;
  std::string message;
};

TransferResult Fetch(const Transfer &t, const EventSink &others);

// Reads the file to push into t->content and tells whether it fits a
// receiver's request intake together with the remote name.
bool PushFits(Transfer &t, std::string *why);
TransferResult Push(const Transfer &t, const EventSink &others);

// A name for a file of our own in a communication directory, "y", four hex
// digits and ".yx": it has a dot, so it is never a socket's mailbox, it is
// no other file of the exchange, and it is short, so that it fits beside
// the longest directory path the start-up check takes.
constexpr size_t kOwnNameSize = 8;
std::string FreshName(const std::string &dirPath);
// Creates a file of our own under a fresh name in `dirPath` (never one that
// is there); its descriptor, or -1 with errno set.
int ReserveName(const std::string &dirPath, std::string *name);
// Whether `name` has the form of such a name.
bool IsOwnFileName(const std::string &name);

}  // namespace yxcli
