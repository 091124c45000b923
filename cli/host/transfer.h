// File transfer through a peer: fetch a file from it, or push one to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/ownfiles.h"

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

}  // namespace yxcli
