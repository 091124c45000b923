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
};

// A short name, new in this process, that a file is written under before
// it is renamed into place beside its final name.
std::string PartTempName();

// A remote name the command line gives: not empty, and with its zero byte
// and `contentBytes` within what a receiver takes. False with the reason.
bool CheckRemote(const std::string &remote, size_t contentBytes, std::string *why);
// Where a fetch leaves its file: not a directory, and its directory exists.
bool CheckLocalTarget(const std::string &local, std::string *why);

struct TransferResult {
  int exit = 0;
  std::string message;
};

TransferResult Fetch(const Transfer &t, const EventSink &others);

// Reads the file to push into t->content and tells whether it fits a
// receiver's request intake together with the remote name.
bool PushFits(Transfer &t, std::string *why);
TransferResult Push(const Transfer &t, const EventSink &others);

// A name for a file of our own in a communication directory: it has a dot,
// so it is never a socket's mailbox, and it is neither "*.slb" nor "*.rsp".
std::string FreshName(const std::string &dirPath);

}  // namespace yxcli
