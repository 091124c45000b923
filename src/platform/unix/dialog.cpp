// The modal wait dialog and the message box. There is no window system: a
// dialog is a record whose address is its window handle, and its modal loop
// dispatches the thread's messages exactly as the host's loop does. A
// message box asks the host's prompt handler, or answers by itself.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/unix/host.h"
#include "platform/unix/loop.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace {

// ---------------------------------------------------------------- state
// Each thread's live dialogs (t_dialogs, and t_dialogsGone once they are
// destroyed at thread exit), changed only by that thread as its dialogs
// start and end; and the process's one prompt handler (Prompt()), set from
// any thread under its lock.
struct DialogRecord {
  DialogProc proc = nullptr;
  Window parent = nullptr;
  bool ended = false;
  bool destroying = false;
  intptr_t result = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// Dialogs of this thread, innermost last. Handles are looked up here before
// use, so a stale or foreign handle is never dereferenced.
struct DialogList {
  std::vector<DialogRecord *> live;
  ~DialogList();
};
thread_local DialogList t_dialogs;
// Outlives t_dialogs at thread exit (see the loop's twin).
thread_local bool t_dialogsGone = false;
DialogList::~DialogList() { t_dialogsGone = true; }

DialogRecord *FindDialog(Window window) {
  if (t_dialogsGone || window == nullptr) return nullptr;
  for (DialogRecord *d : t_dialogs.live)
    if (d == window) return d;
  return nullptr;
}

void Forget(DialogRecord *d) {
  if (t_dialogsGone) return;
  for (auto it = t_dialogs.live.begin(); it != t_dialogs.live.end(); ++it) {
    if (*it == d) {
      t_dialogs.live.erase(it);
      return;
    }
  }
}

// The host's prompt handler, one per process: set by SetPromptHandler
// (YxHostSetPromptHandler) from any thread, read by MessageBox on the thread
// that shows a prompt; the lock keeps the handler and its context one pair.
// The handler runs outside it.
struct PromptSetting {
  std::mutex lock;
  unix_host::PromptHandler handler = nullptr;
  void *context = nullptr;
};

PromptSetting &Prompt() {
  static PromptSetting setting;
  return setting;
}

void WriteAllToStderr(const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = unix_sys::Sys().write(2, text, left);
    if (n <= 0) return;  // nobody to tell; the answer is given regardless
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

namespace unix_dialog {

bool AcceptsTimers(Window window) {
  DialogRecord *d = FindDialog(window);
  return d != nullptr && !d->destroying;
}

bool Deliver(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  DialogRecord *d = FindDialog(window);
  if (d == nullptr) return false;
  d->proc(window, message, wParam, lParam);
  return true;
}

bool Placement(Window window, int placement[4]) {
  DialogRecord *d = FindDialog(window);
  if (d == nullptr) return false;
  placement[0] = d->x;
  placement[1] = d->y;
  placement[2] = d->width;
  placement[3] = d->height;
  return true;
}

}  // namespace unix_dialog

intptr_t RunWaitDialog(Window parent, DialogProc proc) {
  if (proc == nullptr || t_dialogsGone) return -1;
  auto *d = new (std::nothrow) DialogRecord;
  if (d == nullptr) return -1;
  d->proc = proc;
  d->parent = parent;  // nothing to disable: the host has no windows here
  try {
    t_dialogs.live.push_back(d);
  } catch (...) {
    delete d;
    return -1;
  }
  Window window = d;
  proc(window, kWmInitDialog, 0, 0);
  while (!d->ended) {
    int32_t quitCode = 0;
    Pump p = unix_loop::PumpNext(nullptr, &quitCode);
    if (p == Pump::Quit) {
      // As a Windows modal loop does: end, and post the quit again so that
      // the loop outside ends too.
      d->ended = true;
      d->result = 0;
      unix_host::PostQuit(quitCode);
    } else if (p == Pump::Empty) {
      WaitForMessage(UINT32_MAX);
    }
  }
  // No timer message may reach the procedure once destruction has begun.
  d->destroying = true;
  unix_loop::KillWindowTimers(window);
  proc(window, kWmNcDestroy, 0, 0);
  unix_loop::KillWindowTimers(window);
  const intptr_t result = d->result;
  Forget(d);
  delete d;
  return result;
}

void EndDialog(Window window, intptr_t result) {
  if (DialogRecord *d = FindDialog(window)) {
    d->ended = true;
    d->result = result;
  }
}

void MoveWindow(Window window, int x, int y, int width, int height, bool /*repaint*/) {
  if (DialogRecord *d = FindDialog(window)) {
    d->x = x;
    d->y = y;
    d->width = width;
    d->height = height;
  }
}

int32_t MessageBox(Window /*owner*/, const char *text, const char *caption, uint32_t flags) {
  if (text == nullptr) text = "";
  if (caption == nullptr) caption = "";
  const uint32_t buttons = flags & 0xFu;
  unix_host::PromptHandler handler = nullptr;
  void *context = nullptr;
  {
    std::lock_guard<std::mutex> guard(Prompt().lock);
    handler = Prompt().handler;
    context = Prompt().context;
  }
  if (handler != nullptr) return handler(context, text, caption, buttons);
  // Nobody to ask: say it on stderr and take the answer that never hangs.
  WriteAllToStderr(caption);
  WriteAllToStderr(": ");
  WriteAllToStderr(text);
  WriteAllToStderr("\n");
  return buttons == kMbOk ? kIdOk : kIdCancel;
}

void unix_host::SetPromptHandler(PromptHandler handler, void *context) {
  PromptSetting &setting = Prompt();
  std::lock_guard<std::mutex> guard(setting.lock);
  setting.handler = handler;
  setting.context = handler != nullptr ? context : nullptr;
}

}  // namespace yx::plat
