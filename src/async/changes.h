// What the change wake told the scan cycle: the mailboxes and the response
// names of this process's requests that changes named since the last cycle,
// and whether the next cycle must look at everything.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace yx {

struct PendingRequest;

// The directories watched now, in the order given to the platform.
void SetWatchedDirs(const char *const *paths, int count);
// The wake's filter: true when `name`, changed in watched directory
// `dirIndex`, is this process's mailbox there or the response name of one of
// its requests there, an empty claim of its own waiting for its writer, or
// (while it writes an answer) a claim that comes in or the answer's
// response name going (`gone`, where the system tells names that go);
// index -1 (changes lost) asks for a full cycle.
bool NoteChange(int dirIndex, const char *name, bool gone, void *context);
// The next cycle looks at everything (the table changed, changes were lost).
void RequireFullCycle();

// Responses told at most per cycle; more make the next cycle a full one.
constexpr int kToldResponsesMax = 256;

struct ToldChanges {
  bool full;
  uint32_t mailboxes;  // bit i: the mailbox in watched directory i
  int responseCount;
  // The place before a request of this process held for its mailbox came
  // free: it may move on now.
  bool held;
  struct {
    int32_t id;
    uint64_t serial;  // of the PendingRequest whose response it is
  } responses[kToldResponsesMax];
};
// Takes what was told since the last call.
void TakeToldChanges(ToldChanges *out);
// True when the mailbox in `dirPath` was told.
bool MailboxTold(const ToldChanges &told, const char *dirPath);
// Put back for the next cycle: a told mailbox the cycle could not look at
// (one request per cycle, or the intake held back), a response whose claim
// name was taken.
void KeepMailboxTold(const char *dirPath);
void KeepResponseTold(const PendingRequest *r);

// A file of concern that the library left where it was or gave back unread
// (a mailbox it could not read, an empty response it could not claim): the
// changes that name it, the library's own among them, are of no concern
// while it stays the same file. The timer's cycles still try it.
void NoteGivenBack(const char *path);
// A claimed part still empty, waiting in the queue for its writer (who
// writes it in place under the name it had): its close is of concern, so
// that it is delivered at once. Forgotten when it leaves the queue.
void AwaitEmptyClaim(const char *claimPath);
void ForgetEmptyClaim(const char *claimPath);

// True while the mailbox of `dirPath` is a file given back unread and
// unchanged since: a cycle that looks at everything for lost changes passes
// it over, the timer's does not.
bool MailboxGivenBack(const char *dirPath);

}  // namespace yx
