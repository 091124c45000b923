// No service manager of the kind here: on Linux a service is a systemd
// unit that runs "yxcomm serve" itself.
#include "system/system.h"

namespace yxcli {

namespace {

bool NotHere(std::string *error) {
  *error = "services are Windows's; on Linux run yxcomm serve from a systemd unit";
  return false;
}

}  // namespace

bool InstallService(const std::string &, const std::string &, const std::string &,
                    const std::vector<std::string> &, std::string *error) {
  return NotHere(error);
}

bool StartService(const std::string &, std::string *error) { return NotHere(error); }

bool StopService(const std::string &, std::string *error) { return NotHere(error); }

bool AskServiceToReopen(const std::string &, std::string *error) { return NotHere(error); }

bool RemoveService(const std::string &, std::string *error) { return NotHere(error); }

bool RunAsService(const std::string &, const std::string &, const std::function<int()> &, int *,
                  std::string *error) {
  return NotHere(error);
}

}  // namespace yxcli
