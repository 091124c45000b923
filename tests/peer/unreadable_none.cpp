// The build over the shared library cannot reach the system call table, so
// the unreadable mode is yxpeer_static's alone (unreadable_unix.cpp).
#include <cstdio>

#include "peer.h"

namespace peer {

int Unreadable(const Args &) {
  std::fprintf(stderr, "yxpeer unreadable: only yxpeer_static can deny its opens\n");
  return 2;
}

}  // namespace peer
