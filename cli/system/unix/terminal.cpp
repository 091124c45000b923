// The terminal yxcomm asks the user on and draws its progress on.
#include <poll.h>
#include <unistd.h>

#include "system/system.h"

namespace yxcli {

bool IsTerminal(int fd) { return isatty(fd) != 0; }

int WaitForInput(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r = poll(&p, 1, ms);
  return r > 0 ? 1 : r;
}

}  // namespace yxcli
