// What a run of yxcomm leaves in the directories when it ends early (a
// signal, a timeout), and taking exactly that back: its own request still
// in a mailbox, the claim files of its answers, the files of its transfers.
// A file is taken only when its contents show it is this run's.
#pragma once

#include <cstdint>
#include <string>

namespace yxcli {

// A request of this run: the directory it went to, its target, its id.
// Claims that lie in the directory already are never this run's.
void NoteRequest(const std::string &dirPath, const std::string &target, int32_t id);
// The request ended with its final part: nothing of it is left.
void NoteFinished(int32_t id);
// A file this run made (a transfer's copy or temporary file).
void NoteOwnFile(const std::string &path);
void ForgetOwnFile(const std::string &path);

// Withdraws what is left; returns words for what was taken ("" for
// nothing). Safe to call more than once.
std::string WithdrawAll();

}  // namespace yxcli
