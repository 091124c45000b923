#include "blocking/blocking.h"

#include <cstdio>
#include <cstring>

#include "async/deliver.h"
#include "async/pending.h"
#include "async/scan.h"
#include "async/socket.h"
#include "blocking/waitdlg.h"
#include "files/carbon.h"
#include "files/msgfile.h"
#include "core/dirtable.h"
#include "core/settings.h"
#include "yxcomm.h"

namespace yx {
namespace {

constexpr size_t kCopyPiece = 256;
constexpr uint16_t kStatusNotCreated = 0x6666;
constexpr size_t kLocalNameMax = sizeof(PendingRequest::localFileName) - 1;
constexpr int32_t kIdFieldSize = 4;

// ---------------------------------------------------------------- state
// The last part of another request that a blocking call dropped, and
// whether it dropped one: set by the blocking call on the host's thread,
// cleared at the start of the next one, read through LastForeignPart.
ForeignPart lastForeign{};
bool droppedForeign = false;

// Where the parts of one answer go: the caller's buffer of size + 1 bytes.
struct Placement {
  uint8_t *buffer;
  int32_t size;       // responseSize: the zero byte may go to buffer[size]
  int32_t placed;     // bytes placed so far
  int32_t *length;    // the caller's count, or null
  bool firstPart;

  int32_t SpaceLeft() const { return size - placed; }
  void Advance(int32_t n) {
    placed += n;
    buffer[placed] = 0;
    if (length != nullptr) *length += n;
  }
};

// The local file of a file fetch: created at the first part whose status
// is 0 and kept open, so that the content of later parts is appended to it
// rather than wiping what came before.
struct FetchTarget {
  bool isFetch = false;
  char localName[kLocalNameMax + 1] = {};
  plat::File file = plat::kNoFile;
  bool failed = false;  // could not be created or written: later parts too

  ~FetchTarget() {
    if (file != plat::kNoFile) plat::Close(file);
  }
};

// The local name a file fetch's record will keep: the second of the two
// names in the body, cut as the record cuts it.
const char *FetchLocalName(const void *data, char out[kLocalNameMax + 1]) {
  const char *remote = static_cast<const char *>(data);
  const char *local = remote + std::strlen(remote) + 1;
  CopyBounded(out, local, kLocalNameMax + 1);
  return out;
}

bool IsFileFetch(int32_t mode, uint16_t kind) { return mode == 0 && kind == RC_FILE_FETCH; }

// Copies the rest of `from` into the fetch's local file. False when the
// file cannot be created or a write fails: its content is then not whole.
bool WriteFetchContent(FetchTarget &fetch, const char *dirPath, plat::File from) {
  if (fetch.failed) return false;
  if (fetch.file == plat::kNoFile) {
    char localPath[kShortPathSize];
    if (!JoinPath(dirPath, fetch.localName, localPath, sizeof localPath) ||
        (fetch.file = plat::Create(localPath)) == plat::kNoFile) {
      fetch.failed = true;
      return false;
    }
  }
  uint8_t piece[kCopyPiece];
  for (;;) {
    const int32_t n = plat::Read(from, piece, sizeof piece);
    if (n <= 0) return true;  // the end, or a read error that ends the copy
    if (plat::Write(fetch.file, piece, static_cast<uint32_t>(n)) != n) {
      plat::Close(fetch.file);
      fetch.file = plat::kNoFile;
      fetch.failed = true;
      return false;
    }
  }
}

void ShowBufferTooSmall(int32_t fileSize, int32_t spaceLeft) {
  char text[64];
  std::snprintf(text, sizeof text, "Response buffer too small (%ld/%d)",
                static_cast<long>(fileSize), static_cast<int>(spaceLeft));
  plat::MessageBox(nullptr, text, "Communication error", plat::kMbOk | plat::kMbTaskModal);
}

enum class PartResult { OtherRequest, More, Final };

// Reads one claimed part into the caller's buffer (and a fetch's content
// into its local file), then closes, copies and deletes the claim.
PartResult ReadPart(plat::File f, int32_t id, const char *dirPath, Placement &out,
                    FetchTarget &fetch) {
  const int32_t fileSize = plat::Seek(f, 0, 2);
  plat::Seek(f, 0, 0);

  // requestId, finalPart, senderName: everything but the code.
  uint8_t head[kResponseHeaderSize] = {};
  const int32_t got = plat::Read(f, head, kResponseHeaderSize - 2);
  const ResponseHeader header =
      DecodeResponseHeader(head, got > 0 ? static_cast<size_t>(got) : 0);
  if (header.requestId != id) {
    plat::Close(f);
    // Its own requester looks for it under another name, and while it lies
    // under the claim name no part of this request can be claimed: it goes,
    // copied like every part taken. One whose id is not written whole yet
    // (a writer that writes in place) stays.
    if (got >= kIdFieldSize) {
      MakeCarbonCopy(BlockingClaimPath(), CopyKind::Response, kResponseCopyLimit);
      plat::RemoveOwnFile(BlockingClaimPath());
      lastForeign.requestId = header.requestId;
      CopyBounded(lastForeign.senderName, header.senderName, sizeof lastForeign.senderName);
      droppedForeign = true;
    }
    return PartResult::OtherRequest;
  }
  const int32_t position = got > 0 ? got : 0;

  if (fileSize >= 0 && fileSize - position > out.SpaceLeft())
    ShowBufferTooSmall(fileSize, out.SpaceLeft());

  if (out.firstPart) {
    out.firstPart = false;  // its code is read below as the first two bytes
  } else {
    uint8_t dropped[2];
    plat::Read(f, dropped, sizeof dropped);
  }

  int32_t n = 0;
  if (fetch.isFetch) {
    uint8_t status[2] = {};
    const int32_t read = plat::Read(f, status, sizeof status);
    const int32_t statusBytes = read > 0 ? read : 0;
    if (statusBytes == 2 && status[0] == 0 && status[1] == 0 &&
        !WriteFetchContent(fetch, dirPath, f)) {
      status[0] = status[1] = static_cast<uint8_t>(kStatusNotCreated & 0xFF);
    }
    // Only what fits: the zero byte behind must stay within the buffer.
    n = statusBytes < out.SpaceLeft() ? statusBytes : out.SpaceLeft();
    std::memcpy(out.buffer + out.placed, status, static_cast<size_t>(n));
  } else if (out.SpaceLeft() > 0) {
    const int32_t read =
        plat::Read(f, out.buffer + out.placed, static_cast<uint32_t>(out.SpaceLeft()));
    n = read > 0 ? read : 0;
  }
  out.Advance(n);

  plat::Close(f);
  MakeCarbonCopy(BlockingClaimPath(), CopyKind::Response, kResponseCopyLimit);
  plat::RemoveOwnFile(BlockingClaimPath());
  return header.finalPart != 0 ? PartResult::Final : PartResult::More;
}

// The user gave up (or no wait could be made): the mailbox file is
// withdrawn and the host told, with `text` as the error's data. The
// request's record stays; the scan cycle ends it later like any
// asynchronous request. An empty claim the wait still held goes to the scan
// cycle's queue with it, which delivers it once filled and drops it as a
// reservation otherwise; without a record or a free slot it is removed
// unread.
template <size_t N>
int32_t GiveUp(int32_t id, const char *dirPath, const char *dirName, const char *peerName,
               const char (&text)[N]) {
  if (TakeHeldEmptyClaim()) {
    const PendingRequest *record = FindPending(id);
    if (record == nullptr || !QueueResponse(record, BlockingClaimPath()))
      plat::RemoveOwnFile(BlockingClaimPath());
  }
  char mailbox[kPathSize];
  // A request still held never went into the mailbox, which holds another
  // sender's: only the held file goes.
  PendingRequest *record = FindPending(id);
  if (record != nullptr && record->held != nullptr) {
    WithdrawHeld(record);
  } else if (dirPath != nullptr && *dirPath != '\0' && peerName != nullptr &&
             JoinPath(dirPath, peerName, mailbox, sizeof mailbox)) {
    // Never with an empty directory: the bare name would delete a file of
    // the current directory.
    plat::RemoveFile(mailbox);
  }

  CommEvent event{};
  event.socketId = 0;
  event.socketName = SocketName();
  event.requestId = 0;
  event.dirName = dirName;
  event.peerName = peerName;
  event.code = 0;
  event.data = text;
  event.length = static_cast<int32_t>(N);
  event.lastPart = 1;
  // No reentrancy flag: the blocking id, still set, keeps the cycle out.
  RaiseEvent(CE_ERROR, event, Flag::None);
  SetBlockingRequestId(0);
  return 0;
}

// Whether every path the call will build fits, before anything is sent:
// the response and claim paths (for ids of up to 8 digits) and the local
// path of a file fetch.
bool PathsFit(const char *dirPath, int32_t mode, uint16_t kind, const void *data) {
  char path[kPathSize];
  if (!JoinPath(dirPath, "00000000.rsp", path, sizeof path)) return false;
  if (IsFileFetch(mode, kind) && data != nullptr) {
    char localName[kLocalNameMax + 1];
    char localPath[kShortPathSize];
    if (!JoinPath(dirPath, FetchLocalName(data, localName), localPath, sizeof localPath))
      return false;
  }
  return true;
}

enum class TurnResult { Published, TimedOut, Unreachable, Cancelled };

// A request held for its mailbox (WaitForMailbox) goes in once the target
// has taken the one before it, within the blocking call's own timeout; the
// host's messages flow meanwhile, and each change in the directory tries
// it again at once.
TurnResult WaitForMailboxTurn(int32_t id, const char *dirPath) {
  const uint32_t start = plat::GetTickCount();
  const uint32_t timeout = static_cast<uint32_t>(GetSettings().blockingRequestTimeout);
  for (;;) {
    PendingRequest *record = FindPending(id);
    if (record == nullptr) return TurnResult::Cancelled;
    if (AdvanceHeld(record, true) == HeldTry::Published) return TurnResult::Published;
    if (plat::GetTickCount() - start >= timeout) return TurnResult::TimedOut;
    const FileWait turn = FileWaitTurn(dirPath, start);
    if (turn == FileWait::Unreachable) return TurnResult::Unreachable;
    if (turn == FileWait::TimedOut) return TurnResult::TimedOut;
  }
}

}  // namespace

int32_t SendRequestBlocking(void *parentWindow, const char *dirName,
                            const char *peerName, int32_t mode, uint16_t kind,
                            const void *data, int32_t length, void *responseBuffer,
                            int32_t responseSize, int32_t *responseLength) {
  // One blocking call at a time: one started from host code dispatched
  // during a wait sends nothing.
  if (BlockingRequestId() != 0) return 0;
  droppedForeign = false;
  if (responseBuffer == nullptr || responseSize < 0) return 0;
  const char *found = LookupDirPath(dirName);
  if (found == nullptr || !PathsFit(found, mode, kind, data)) return 0;

  const int32_t id = SendRequest(dirName, peerName, mode, kind, data, length);
  if (id == 0) return 0;
  SetBlockingRequestId(id);

  // A copy of the directory the request went to: host code that runs during
  // the waits may replace the directory table.
  char dirPath[kPathSize] = {};
  FetchTarget fetch;
  if (const PendingRequest *record = FindPending(id)) {
    CopyBounded(dirPath, record->dirPath, sizeof dirPath);
    fetch.isFetch = record->fileFetch != 0;
    CopyBounded(fetch.localName, record->localFileName, sizeof fetch.localName);
  } else if ((found = LookupDirPath(dirName)) != nullptr) {
    CopyBounded(dirPath, found, sizeof dirPath);
  }

  if (const PendingRequest *record = FindPending(id); record && record->held) {
    switch (WaitForMailboxTurn(id, dirPath)) {
      case TurnResult::Published: break;
      case TurnResult::TimedOut: return GiveUp(id, dirPath, dirName, peerName, kTimeoutText);
      case TurnResult::Unreachable:
        return GiveUp(id, dirPath, dirName, peerName, kNetworkErrorText);
      case TurnResult::Cancelled: SetBlockingRequestId(0); return 0;
    }
  }

  char responseName[kNameFieldSize];
  FormatResponseName(responseName, id);
  char responsePath[kPathSize];
  if (!JoinPath(dirPath, responseName, responsePath, sizeof responsePath) ||
      !SetWaitTarget(responsePath))
    return GiveUp(id, dirPath, dirName, peerName, kTimeoutText);  // an id too long for the path

  Placement out{static_cast<uint8_t *>(responseBuffer), responseSize, 0, responseLength, true};
  if (responseLength != nullptr) *responseLength = 0;

  const uint32_t timeout = static_cast<uint32_t>(GetSettings().blockingRequestTimeout);
  for (;;) {
    SetBlockingDeadline(plat::GetTickCount() + timeout);
    const WaitResult waited = WaitForPart(parentWindow);
    // A wait that could not start never waited: its error says so, where a
    // timeout would send the host looking for a silent peer.
    if (waited == WaitResult::NotStarted)
      return GiveUp(id, dirPath, dirName, peerName, kNoWaitText);
    if (waited == WaitResult::GaveUp) return GiveUp(id, dirPath, dirName, peerName, kTimeoutText);
    const PartResult part = ReadPart(TakeBlockingResponseFile(), id, dirPath, out, fetch);
    if (part == PartResult::OtherRequest) continue;
    // The host cancelled the request meanwhile: the part has been taken
    // away all the same, and the call ends without a question or an event.
    PendingRequest *record = FindPending(id);
    if (record == nullptr) {
      SetBlockingRequestId(0);
      return 0;
    }
    if (part == PartResult::Final) {
      RemovePending(record);
      SetBlockingRequestId(0);
      return 1;
    }
  }
}

bool LastForeignPart(ForeignPart *out) {
  if (droppedForeign && out != nullptr) *out = lastForeign;
  return droppedForeign;
}

}  // namespace yx
