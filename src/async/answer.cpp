// Answering a request taken in, part by part, under the response name the
// requester gave.
#include <cstring>

#include "async/incoming.h"
#include "async/pending.h"
#include "async/socket.h"
#include "files/msgfile.h"
#include "core/dirtable.h"
#include "platform/platform.h"

namespace yx {

int32_t SendAnswerPart(const char *dirName, const char * /*peerName*/,
                       int32_t requestId, uint16_t kind, const void *data,
                       int32_t length, int32_t lastPart) {
  if (!LinkUp()) return 0;
  IncomingRequest *record = FindIncoming(requestId);
  if (!record) return 0;
  // Callbacks during the wait may free the record; it is found again by this.
  const uint64_t serial = record->serial;

  if (length < 0 || (length > 0 && !data)) return 0;
  if (length > 0) {
    const char *found = LookupDirPath(dirName);
    if (!found || !*found) return 0;
    // The response name came from the peer: only a plain name inside the
    // directory is ever written.
    if (!plat::IsPlainFileName(record->responseName)) return 0;
    // Nor the socket's own mailbox, where the answer would come back as a
    // request (in any case: the directory may match names without it).
    if (EqualNoCase(record->responseName, SocketName())) return 0;
    char dirPath[kPathSize];
    CopyBounded(dirPath, found, sizeof dirPath);  // the table may be replaced meanwhile
    char responsePath[kPathSize];
    if (!JoinPath(dirPath, record->responseName, responsePath, sizeof responsePath)) return 0;

    MessageWriter writer;
    if (writer.Begin(dirPath) != MessageWriter::Start::Ok) return 0;
    uint8_t header[kResponseHeaderSize];
    EncodeResponseHeader(header, requestId, lastPart != 0, SocketName(), kind);
    writer.Append(header, sizeof header);
    writer.Append(data, size_t(length));
    // All parts share one name: the previous one must have been claimed.
    // The publish that never replaces is itself the test, each turn: a
    // lookup may still show a part claimed elsewhere (a network mount's
    // cache), the publish asks the file system. On a share whose client
    // answers even that from its cache (glusterfs's metadata cache, for a
    // second), a publish is tried only once the listing no longer holds
    // the name: tried before, it is refused until the cache expires.
    const uint32_t start = plat::GetTickCount();
    bool lastTurn = false;
    for (;;) {
      const MessageWriter::Outcome outcome = !lastTurn && plat::ListedOnShare(responsePath)
                                                 ? MessageWriter::Outcome::Taken
                                                 : writer.TryPublish(responsePath);
      if (outcome == MessageWriter::Outcome::Published) break;
      if (outcome == MessageWriter::Outcome::Failed || lastTurn) return 0;
      const FileWait turn = FileWaitTurn(dirPath, start);
      if (turn == FileWait::Unreachable) return 0;
      // One more attempt once the limit has passed, then the part fails.
      lastTurn = turn == FileWait::TimedOut;
    }
  }
  if (lastPart != 0) RemoveIncoming(serial);
  return 1;
}

}  // namespace yx
