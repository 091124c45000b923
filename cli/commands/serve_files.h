// File requests served from --root: a fetch reads a file below it, a send
// stores one there. The remote names come from peers and never leave it.
#pragma once

#include <string>

#include "commands/serve_answer.h"

namespace yxcli {

// Starts the answer to a fetch of the remote name in a.req: the file's
// first part read ahead (and its descriptor kept for the rest), or a
// refusal in words. An empty `root` refuses every file request.
void ServeFetch(Answer &a, const std::string &root);
// The file of a fetch under way opened again where its next part starts;
// -1 with why when it is gone or is another file by now.
int ReopenFetch(const Answer &a, const std::string &root, std::string *why);
// Stores the content of a send under its remote name and answers in words.
// With `noClobber` a name that holds a file already is refused (status 6),
// and the file stays as it was.
void ServeSend(Answer &a, const std::string &root, bool noClobber);

}  // namespace yxcli
