// yxcomm dump: decodes message files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands/commands.h"
#include "host/host.h"
#include "rules/dump.h"
#include "rules/options.h"
#include "system/system.h"

namespace yxcli {

namespace {

// The body limit told here must stay in step with kTextBodyLimit, which sizes the buffer in
// DumpMain.
const char kUsage[] =
    "usage: yxcomm dump FILE... [--as request|response] [--json]\n"
    "\n"
    "Decodes request and response files: every header field, and the body as\n"
    "text when it is printable and as hex otherwise. The kind comes from the\n"
    "name (no dot: a socket's mailbox; .rsp, .rs!, .@@@: a response or its\n"
    "claim; .req: a carbon copy of a request) unless --as says it.\n"
    "Only regular files are read (a directory, a FIFO or a device is refused\n"
    "and the next FILE follows), and only as far as shown: the header and at\n"
    "most 4096 body bytes; the body's whole length is always told.\n"
    "Exit status: 0 every file decoded, 1 a file was too short for its header,\n"
    "2 a file could not be read or its kind not told, or standard output could\n"
    "not be written, 64 the command line is wrong.\n";

}  // namespace

// Takes the files one by one, and a bad one does not end the run. The worst outcome decides the
// status: an unreadable file sets kExitNetwork whatever came before, while a short header counts
// only if nothing went wrong yet, so the order of the files makes no difference.
int DumpMain(int argc, char **argv) {
  Args args;
  int early = kExitOk;
  if (!ParseCommand("dump", kUsage, argc, argv,
                    {{"as", true}, {"json", false}, {"help", false}}, &args, &early))
    return early;
  std::string error;
  if (args.positional().empty()) return UsageError("dump", "needs at least one FILE");
  bool forced = args.Has("as");
  // Request is the default, so below "request" needs no assignment and only other words are
  // refused.
  MessageKind forcedKind = MessageKind::Request;
  if (forced) {
    std::string as = args.Get("as");
    if (as == "response")
      forcedKind = MessageKind::Response;
    else if (as != "request")
      return UsageError("dump", "--as takes request or response");
  }
  int status = kExitOk;
  InstallStopSignals("dump");
  for (const std::string &path : args.positional()) {
    // A stop signal takes effect between files; one already begun is printed whole.
    if (StopRequested()) return StopExitStatus();
    MessageKind kind = forcedKind;
    if (!forced && !KindFromName(path, &kind)) {
      std::fprintf(stderr, "yxcomm dump: %s: cannot tell the kind from the name; use --as\n",
                   path.c_str());
      status = kExitNetwork;
      continue;
    }
    // Opened without waiting (a FIFO would block a plain open), and only a
    // regular file is read.
    int fd = OpenToRead(path, true);
    FileFacts facts;
    std::string why;
    if (fd < 0)
      why = std::strerror(errno);
    else if (!LookAtOpen(fd, &facts))
      why = std::strerror(errno);
    else if (facts.directory)
      why = "a directory";
    else if (!facts.regular)
      why = "not a regular file";
    // An empty `why` means an open, regular file. The error text was taken right after the failing
    // call, before CloseFile could change errno. A directory or device may have been opened, so
    // the descriptor is closed here too.
    if (!why.empty()) {
      if (fd >= 0) CloseFile(fd);
      std::fprintf(stderr, "yxcomm dump: cannot read %s: %s\n", path.c_str(), why.c_str());
      status = kExitNetwork;
      continue;
    }
    // The header and as much of the body as is shown; the length comes
    // from the file's size.
    std::vector<uint8_t> bytes(HeaderSize(kind) + kTextBodyLimit);
    std::ptrdiff_t n = FillBuffer(fd, bytes.data(), bytes.size());
    CloseFile(fd);
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    bytes.resize(got);
    // The file may have grown since its size was taken; the larger number keeps the length from
    // falling below what was read.
    size_t fileLength = std::max<size_t>(got, static_cast<size_t>(facts.size));
    DecodedMessage m = DecodeMessage(bytes.data(), bytes.size(), kind);
    m.fileLength = fileLength;
    // The decoder saw only the buffer, so the lengths are set from the file: with a limit of 4096,
    // a 10000-byte body is told as 10000 with 4096 shown.
    if (m.headerComplete) m.bodyLength = fileLength - m.bodyOffset;
    // Tested first because the sizes are unsigned: a file shorter than its header would otherwise
    // wrap to a huge count.
    m.shownBody = got > m.bodyOffset ? got - m.bodyOffset : 0;
    if (args.Has("json")) {
      PrintLine(FormatJson(m, bytes.data(), path));
    } else {
      PrintText(FormatText(m, bytes.data(), path));
    }
    if (!m.headerComplete && status == kExitOk) status = kExitTimeout;
  }
  return status;
}

const char *DumpHelp() { return kUsage; }

}  // namespace yxcli
