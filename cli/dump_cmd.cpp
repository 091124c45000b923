// yxcomm dump: decodes message files.
#include <cstdio>
#include <fstream>

#include "commands.h"
#include "dump.h"
#include "options.h"
#include "host.h"

namespace yxcli {

namespace {

const char kUsage[] =
    "usage: yxcomm dump FILE... [--as request|response] [--json]\n"
    "\n"
    "Decodes request and response files: every header field, and the body as\n"
    "text when it is printable and as hex otherwise. The kind comes from the\n"
    "name (no dot: a socket's mailbox; .rsp, .rs!, .@@@: a response or its\n"
    "claim; .req: a carbon copy of a request) unless --as says it.\n"
    "Exit status: 0 every file decoded, 1 a file was too short for its header,\n"
    "2 a file could not be read or its kind not told.\n";

}  // namespace

// Works through the files in the order given and goes on past one that fails, so a bad file costs
// only its own output.
int DumpMain(int argc, char **argv) {
  Args args;
  std::string error;
  if (!args.Parse(argc, argv, 2, {{"as", true}, {"json", false}, {"help", false}}, &error))
    return UsageError("dump", error);
  // Tested before the check for files, so that --help works with none named.
  if (args.Has("help")) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (args.positional().empty()) return UsageError("dump", "needs at least one FILE");
  bool forced = args.Has("as");
  // Also serves --as request, which sets nothing below. Without --as it is a mere starting value:
  // KindFromName tells the kind, or the file is skipped.
  MessageKind forcedKind = MessageKind::Request;
  if (forced) {
    std::string as = args.Get("as");
    if (as == "response")
      forcedKind = MessageKind::Response;
    else if (as != "request")
      return UsageError("dump", "--as takes request or response");
  }
  int status = kExitOk;
  for (const std::string &path : args.positional()) {
    MessageKind kind = forcedKind;
    if (!forced && !KindFromName(path, &kind)) {
      std::fprintf(stderr, "yxcomm dump: %s: cannot tell the kind from the name; use --as\n",
                   path.c_str());
      status = kExitNetwork;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "yxcomm dump: cannot read %s\n", path.c_str());
      status = kExitNetwork;
      continue;
    }
    // An empty file is no read failure: it yields zero bytes and still goes to DecodeMessage.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    DecodedMessage m = DecodeMessage(bytes.data(), bytes.size(), kind);
    if (args.Has("json")) {
      PrintLine(FormatJson(m, bytes.data(), path));
    } else {
      std::string text = FormatText(m, bytes.data(), path);
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // A short header sets the status only while all went well, and a file that is unreadable or of
    // unknown kind overwrites it. A short file followed by a missing one therefore ends with 2,
    // and so does the reverse order.
    if (!m.headerComplete && status == kExitOk) status = kExitTimeout;
  }
  // The text branch writes without flushing, unlike PrintLine.
  std::fflush(stdout);
  return status;
}

}  // namespace yxcli
