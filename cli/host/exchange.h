// One request and its answer, sent and waited for on the host loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace yxcli {

// Foreign: the library took a part of another request, lying under this
// request's response name, for its answer, and waits for nothing more.
// MailboxBusy: another sender's request stayed in the mailbox all the time
// the request could wait, and it was not sent.
enum class Ending { Final, Timeout, NetworkError, NotSent, NoWord, Stopped, Foreign, MailboxBusy };

// The exit status that an ending stands for.
int ExitFor(Ending ending);
std::string EndingWords(Ending ending);

struct AsyncRequest;
// Why a request could not be sent, found by looking at its directory.
std::string NotSentCause(const AsyncRequest &request);
// The words for an ending of `request`: for one that was not sent, with
// why (NotSentCause); for an early end (timeout, signal) it first withdraws
// what the run left behind and says what it took.
std::string EndedEarly(Ending ending, const AsyncRequest &request);

struct AsyncRequest {
  std::string dirName;  // "" for the main directory
  std::string target;
  int32_t mode = 1;
  uint32_t kind = 0;
  std::vector<uint8_t> data;
  // How long to wait, beyond the library's own timeout, for any word about
  // the request before giving up on the library itself.
  uint32_t guardMs = 15000;
  // Called right after the request file was written, before any waiting.
  std::function<void(int32_t id)> afterSend;
  // How long to wait for another sender's request to leave the mailbox;
  // with `replace` the request is written over it at once.
  uint32_t mailboxWaitMs = 10000;
  bool replace = false;
  // Told, with words for what it waits for, when the request has to wait.
  std::function<void(const std::string &)> onWait;
};

// Sends `request` and runs the loop until its final part, its error, the
// guard or a stop signal. `onPart` sees every part of this request;
// `others` every other event. `id` receives the request id (0: not sent).
Ending SendAndWait(const AsyncRequest &request, const std::function<void(const Event &)> &onPart,
                   const EventSink &others, int32_t *id);

// The blocking request: the library waits inside the call. `answer`
// receives what it placed in the buffer (the first part's code, then the
// bodies; two status bytes per part for a fetch).
Ending SendBlocking(const AsyncRequest &request, int32_t responseSize, const EventSink &others,
                    std::vector<uint8_t> *answer);

// After SendBlocking: says on stderr, as `command`, whose part of another
// request the library found under the response name and dropped, if any.
void NoteDroppedForeign(const char *command);

// The words for a wait at the mailbox as a line of --verbose (one JSON
// object with --json); nothing at a lower verbosity.
std::function<void(const std::string &)> WaitNote(bool json, int verbosity);

// Answers the library's questions: on a terminal the user chooses Retry or
// Cancel; without one the answer is Cancel and the question is printed.
void InstallPromptHandler();

}  // namespace yxcli
