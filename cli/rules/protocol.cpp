/*
 * Maps a status number to a fixed English phrase and a request id to a response file name; neither
 * function touches a file.
 */
#include "rules/protocol.h"

#include <cstdio>

namespace yxcli {

const char *StatusWords(uint32_t status) {
  switch (status) {
    case kStatusOk: return "done";
    case kStatusNoRoot: return "the server keeps no files (it runs without --root)";
    case kStatusBadName: return "the remote name leaves the server's files";
    case kStatusNotFound: return "no such file";
    case kStatusUnreadable: return "the file cannot be read";
    case kStatusEmpty: return "the file is empty";
    case kStatusWriteFailed: return "the file could not be stored";
    case kStatusMalformed: return "the request carried no remote name";
    case kStatusNotCreated: return "the local file could not be created in the communication directory";
    default: return "refused by the peer";
  }
}

std::string DefaultResponseName(int32_t requestId) {
  char buf[32];
  // Eight digits and the extension fill the 12 characters: 42 gives 00000042.rsp, while 123456789
  // gives 13 characters and loses its last one.
  std::snprintf(buf, sizeof buf, "%08ld.rsp", static_cast<long>(requestId));
  return std::string(buf).substr(0, kResponseNameMax);
}

}  // namespace yxcli
