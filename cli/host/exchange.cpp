#include "host/exchange.h"

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "host/mailbox.h"
#include "host/withdraw.h"
#include "rules/options.h"
#include "rules/protocol.h"
#include "rules/text.h"
#include "system/system.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

// What the last foreign answer was, and whose request kept the mailbox,
// for the words of those endings.
std::string g_foreign, g_busy;
// What the last blocking request dropped from under its response name.
std::string g_dropped;

// Waits for the turn at the request's mailbox. False when the request is
// not to be sent: *ending then says why.
bool TakeTurn(const AsyncRequest &r, MailboxTurn *turn, Ending *ending) {
  if (r.replace) return true;
  switch (turn->Wait(r.mailboxWaitMs, r.onWait)) {
    case MailboxTurn::Result::Free: return true;
    case MailboxTurn::Result::Stopped: *ending = Ending::Stopped; return false;
    case MailboxTurn::Result::Busy: break;
  }
  g_busy = "the mailbox " + Quoted(DirPath(r.dirName) + "/" + r.target) + " still held " +
           turn->holder() + " after " + std::to_string(r.mailboxWaitMs) +
           " ms (a mailbox holds one request; --replace writes over it)";
  *ending = Ending::MailboxBusy;
  return false;
}

// The turn of a blocking request, ended by a timer inside the library's
// wait as soon as the request is written.
MailboxTurn *g_blockingTurn = nullptr;
int32_t g_blockingId = 0;

void EndBlockingTurn() {
  if (g_blockingTurn && YxCommIsRequestPending(Comm(), g_blockingId)) g_blockingTurn->Release();
}

int32_t YXAPI AskUser(void *, const char *text, const char *caption, uint32_t buttons) {
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  if (buttons != YX_MB_RETRYCANCEL) return YX_IDOK;
  if (!IsTerminal(kStandardInput)) {
    std::fprintf(stderr, "no terminal to ask: answered Cancel\n");
    return YX_IDCANCEL;
  }
  std::fprintf(stderr, "[r]etry or [c]ancel? ");
  std::fflush(stderr);
  // A message box keeps the thread's messages flowing while it waits for
  // the user; so does this.
  for (;;) {
    int r = WaitForInput(kStandardInput, 20);
    if (r > 0) {
      char line[64];
      if (!std::fgets(line, sizeof line, stdin)) return YX_IDCANCEL;
      if (line[0] == 'r' || line[0] == 'R') return YX_IDRETRY;
      if (line[0] == 'c' || line[0] == 'C') return YX_IDCANCEL;
      std::fprintf(stderr, "[r]etry or [c]ancel? ");
      std::fflush(stderr);
    } else if (r < 0 && errno != EINTR) {
      return YX_IDCANCEL;
    }
    if (StopRequested()) return YX_IDCANCEL;
    RunLoopFor(0);
  }
}

}  // namespace

int ExitFor(Ending ending) {
  switch (ending) {
    case Ending::Final: return kExitOk;
    case Ending::Timeout:
    case Ending::NoWord: return kExitTimeout;
    case Ending::Stopped: return StopExitStatus() ? StopExitStatus() : kExitSigint;
    case Ending::NetworkError:
    case Ending::NotSent:
    case Ending::MailboxBusy: return kExitNetwork;
    case Ending::Foreign: return kExitForeign;
  }
  return kExitTimeout;
}

std::string EndingWords(Ending ending) {
  switch (ending) {
    case Ending::Final: return "the final part arrived";
    case Ending::Timeout: return "no answer in time (COMMERR:Timeout)";
    case Ending::NetworkError: return "the directory became unreachable (COMMERR:Network error)";
    case Ending::NotSent: return "the request could not be sent";
    case Ending::NoWord: return "the library reported nothing about the request in time";
    case Ending::Stopped: return std::string("stopped by ") + StopSignalName();
    case Ending::Foreign: return "a foreign answer was taken in for the request";
    case Ending::MailboxBusy: return "the request was not sent";
  }
  return "";
}

std::string NotSentCause(const AsyncRequest &r) {
  std::string dir = DirPath(r.dirName);
  if (dir.empty()) return "the library knows no directory " + Quoted(r.dirName);
  std::string problem = DirFailure(dir);
  if (!problem.empty()) return Quoted(dir) + ": " + problem;
  FileFacts facts;
  std::string mailbox = dir + "/" + r.target;
  if (LookAt(mailbox, &facts) && !facts.regular)
    return "the mailbox " + Quoted(mailbox) + " is not a regular file (" +
           (facts.directory ? "a directory" : facts.link ? "a link" : "special") +
           "), so no request can be written under its name";
  if (dir.size() + 1 + r.target.size() > kLibraryPathMax)
    return "the mailbox path " + Quoted(dir + "/" + r.target) + " is longer than " +
           std::to_string(kLibraryPathMax) + " characters";
  if (r.mode == 0 && (r.kind == RC_FILE_FETCH || r.kind == RC_FILE_SEND)) {
    // The body is the remote name and the name of a file in the directory.
    const char *body = reinterpret_cast<const char *>(r.data.data());
    size_t first = strnlen(body, r.data.size());
    std::string own;
    if (first < r.data.size())
      own.assign(body + first + 1, strnlen(body + first + 1, r.data.size() - first - 1));
    if (dir.size() + 1 + own.size() > kLocalPathMax)
      return "the path of the transfer's file " + Quoted(dir + "/" + own) + " is longer than " +
             std::to_string(kLocalPathMax) + " characters";
  }
  return "the library refused it, though the directory passes every check by hand now (it may "
         "have been unreachable for a moment: after that the library sends nothing more in this "
         "process)";
}

std::string EndedEarly(Ending ending, const AsyncRequest &r) {
  std::string words = EndingWords(ending);
  if (ending == Ending::NotSent) return words + ": " + NotSentCause(r);
  if (ending == Ending::Foreign) words += ": " + g_foreign;
  if (ending == Ending::MailboxBusy) return words + ": " + g_busy;
  if (ending == Ending::Final) return words;
  std::string taken = WithdrawAll();
  return words + (taken.empty() ? "" : "; withdrew " + taken);
}

Ending SendAndWait(const AsyncRequest &r, const std::function<void(const Event &)> &onPart,
                   const EventSink &others, int32_t *idOut) {
  int32_t id = 0;
  bool ended = false, foreign = false;
  Ending ending = Ending::NoWord;
  auto lastWord = std::chrono::steady_clock::now();
  // Events can arrive while the send itself waits for the mailbox file, before
  // its id is known: those go to `others`.
  EventSink previous = SetEventSink([&](const Event &e) {
    // This run has no other request: a part of another id can only have
    // been claimed under this one's response name.
    if (id != 0 && !ended && e.kind == CE_RESPONSE && e.requestId != id) {
      g_foreign = "a part of request " + std::to_string(e.requestId) + " from " +
                  Quoted(e.peerName) + " lay under its response name " +
                  Quoted(DefaultResponseName(id)) + "; the real answer, if it came, is left there";
      if (others) others(e);
      foreign = true;
      // The loop sleeps until there is work: it looks at the record now.
      EndTurn();
      return;
    }
    if (id != 0 && !ended && e.requestId == id &&
        (e.kind == CE_RESPONSE || (e.kind == CE_ERROR && e.code == -1))) {
      lastWord = std::chrono::steady_clock::now();
      if (e.kind == CE_RESPONSE) {
        if (onPart) onPart(e);
        if (e.lastPart) {
          ended = true;
          ending = Ending::Final;
        }
      } else {
        if (others) others(e);
        ended = true;
        ending = EventText(e).find("Network") != std::string::npos ? Ending::NetworkError
                                                                   : Ending::Timeout;
      }
      if (ended) EndTurn();
      return;
    }
    if (others) others(e);
  });
  {
    MailboxTurn turn(DirPath(r.dirName), r.target);
    if (!TakeTurn(r, &turn, &ending)) {
      SetEventSink(previous);
      return ending;
    }
    LibraryWait wait;
    id = YxCommSendRequest(Comm(), r.dirName.empty() ? nullptr : r.dirName.c_str(),
                           r.target.c_str(), r.mode, r.kind, r.data.data(),
                           static_cast<int32_t>(r.data.size()));
  }
  if (idOut) *idOut = id;
  if (id <= 0) {
    SetEventSink(previous);
    return Ending::NotSent;
  }
  CountSend(id);
  NoteRequest(DirPath(r.dirName), r.target, id);
  if (r.afterSend) r.afterSend(id);
  lastWord = std::chrono::steady_clock::now();
  while (!ended) {
    // A foreign part that was final ended the library's record: nothing
    // more comes for this request.
    if (foreign && !YxCommIsRequestPending(Comm(), id)) {
      ending = Ending::Foreign;
      break;
    }
    if (StopRequested()) {
      ending = Ending::Stopped;
      break;
    }
    auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - lastWord)
                     .count();
    if (quiet > static_cast<long long>(r.guardMs)) {
      ending = Ending::NoWord;
      break;
    }
    // Sleeps until the guard runs out; the answer's end and a stop end the
    // turn before.
    RunLoopFor(static_cast<uint32_t>(r.guardMs - quiet + 1));
  }
  SetEventSink(previous);
  if (ending == Ending::Final) NoteFinished(id);
  return ending;
}

Ending SendBlocking(const AsyncRequest &r, int32_t responseSize, const EventSink &others,
                    std::vector<uint8_t> *answer) {
  MailboxTurn turn(DirPath(r.dirName), r.target);
  Ending busy = Ending::NotSent;
  if (!TakeTurn(r, &turn, &busy)) return busy;
  EventSink previous = SetEventSink(others);
  // The library writes a zero byte behind what it placed.
  std::vector<uint8_t> buffer(static_cast<size_t>(responseSize) + 1, 0);
  int32_t length = -1;
  // The id is known only when the call returns: a stop during it withdraws
  // by the id it will take.
  const int32_t id = NextRequestId();
  NoteRequest(DirPath(r.dirName), r.target, id);
  int32_t ok;
  {
    g_blockingTurn = &turn;
    g_blockingId = id;
    uint32_t timer = SetLoopTimer(5, EndBlockingTurn);
    LibraryWait wait;
    ok = YxCommSendRequestBlocking(
        Comm(), nullptr, r.dirName.empty() ? nullptr : r.dirName.c_str(), r.target.c_str(),
        r.mode, r.kind, r.data.data(), static_cast<int32_t>(r.data.size()), buffer.data(),
        responseSize, &length);
    if (timer) KillLoopTimer(timer);
    g_blockingTurn = nullptr;
  }
  turn.Release();
  SetEventSink(previous);
  int32_t foreignId = 0;
  char sender[17] = {};
  g_dropped = YxHostLastForeignPart(&foreignId, sender)
                  ? "a part of request " + std::to_string(foreignId) + " from " + Quoted(sender) +
                        " lay under its response name " + Quoted(DefaultResponseName(id)) +
                        "; the library dropped it and waited on for the request's own answer"
                  : "";
  if (length < 0) {  // left untouched only when nothing was sent
    NoteFinished(id);
    return Ending::NotSent;
  }
  CountSend(id);
  if (ok) NoteFinished(id);
  if (length > responseSize) length = responseSize;
  answer->assign(buffer.begin(), buffer.begin() + length);
  return ok ? Ending::Final : Ending::Timeout;
}

void NoteDroppedForeign(const char *command) {
  if (!g_dropped.empty()) std::fprintf(stderr, "yxcomm %s: note: %s\n", command, g_dropped.c_str());
}

std::function<void(const std::string &)> WaitNote(bool json, int verbosity) {
  return [json, verbosity](const std::string &words) {
    if (verbosity >= 2)
      PrintLine(LogRecord("waiting", "waiting ").Put("about", JsonString(words), " " + words)
                    .Line(json));
  };
}

void InstallPromptHandler() { YxHostSetPromptHandler(AskUser, nullptr); }

}  // namespace yxcli
