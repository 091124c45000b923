// yxcomm service: "yxcomm serve" as a service of the Windows service
// manager, its arguments in a file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "system/system.h"

namespace yxcli {

namespace {

// ReadConfig below carries out the line format told here, so the two have to change together.
const char kServiceUsage[] =
    "usage: yxcomm service install NAME CONFIG\n"
    "       yxcomm service start NAME | stop NAME | reopen NAME | remove NAME\n"
    "       yxcomm service run NAME CONFIG\n"
    "\n"
    "Windows only. Runs \"yxcomm serve\" as the Windows service yxcomm-NAME,\n"
    "with the arguments that the file CONFIG holds, one a line: DIR alone on\n"
    "its line, an option and its value on one (\"--root D:\\files\": the value\n"
    "is what follows the first space), a line that starts with # ignored.\n"
    "CONFIG must name --log FILE: a service has no console, so its log and\n"
    "what serve says on standard error are appended to FILE.\n"
    "  install  registers the service (run as an administrator): started with\n"
    "           the system, as LocalSystem, and started again by the service\n"
    "           manager 2 s, 10 s and 60 s after a crash or an exit that was\n"
    "           no stop it asked for (the count starts again after a day).\n"
    "           CONFIG is read when the service starts: give its full path.\n"
    "  start    starts it and waits until it runs.\n"
    "  stop     asks it to stop and waits until it has: serve ends as on\n"
    "           Ctrl+C (requests withdrawn, its private directory removed),\n"
    "           with the log line \"stopped by the service manager\".\n"
    "  reopen   has it open its log file again (for log rotation: move the\n"
    "           file away first), as SIGUSR1 does on Linux; the same as\n"
    "           \"sc control yxcomm-NAME paramchange\".\n"
    "  remove   removes it (a running one once it has stopped).\n"
    "  run      what the service manager starts; not for the command line.\n"
    "One service serves one socket (with its --dir directories): install one\n"
    "per socket.\n"
    "On Linux, run yxcomm serve from a systemd unit instead.\n"
    "\n"
    "Exit status: 0 done, 1 the system refused (the reason on standard\n"
    "error), 64 the command line or CONFIG is wrong.\n";

// The serve arguments of CONFIG, and the --log file among them.
bool ReadConfig(const std::string &path, std::vector<std::string> *args, std::string *log,
                std::string *error) {
  // Read as binary, the file gives the same lines on every platform; the "\r" of a Windows line
  // end is cut off below.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    // Blanks at the end go first, so a value cannot end in a space. The split below relies on it:
    // a space found in the line is sure to have something other than a space after it.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    const size_t space = line.find(' ');
    // Only a line that starts with "--" is split, and only at its first run of spaces: "--root
    // D:\my files" gives "--root" and "D:\my files". Quotes are not treated specially, and a DIR
    // with spaces stays one argument.
    if (line.compare(0, 2, "--") == 0 && space != std::string::npos) {
      args->push_back(line.substr(0, space));
      args->push_back(line.substr(line.find_first_not_of(' ', space)));
    } else {
      args->push_back(line);
    }
  }
  // The last --log wins when there are several. The bound leaves out a --log at the very end,
  // which has no value after it.
  for (size_t i = 0; i + 1 < args->size(); ++i)
    if ((*args)[i] == "--log") *log = (*args)[i + 1];
  if (log->empty()) {
    *error = path + " names no --log FILE: a service has no console to log to";
    return false;
  }
  return true;
}

}  // namespace

const char *ServiceHelp() { return kServiceUsage; }

int ServiceMain(int argc, char **argv) {
  std::vector<std::string> words;
  // The words start at 2, after the program's name and "service". A help option is honoured at any
  // place among them, before the verb is looked at.
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(kServiceUsage, stdout);
      return kExitOk;
    }
    words.push_back(argv[i]);
  }
  const std::string verb = words.empty() ? "" : words[0];
  const bool withConfig = verb == "install" || verb == "run";
  const bool alone = verb == "start" || verb == "stop" || verb == "reopen" || verb == "remove";
  // An unknown or absent verb leaves both flags false and so ends here too. Past this point
  // words[1] exists, and words[2] does for install and run.
  if (!(withConfig && words.size() == 3) && !(alone && words.size() == 2))
    return UsageError("service", "needs install NAME CONFIG, start|stop|reopen|remove NAME or run NAME CONFIG");
  const std::string name = words[1];
  if (!IsPlainName(name)) return UsageError("service", "NAME must be a plain name");
  const std::string service = "yxcomm-" + name;
  std::vector<std::string> args;
  std::string log, error;
  bool ok = false;
  if (withConfig) {
    std::error_code ec;
    // The path is made absolute because install stores it in the service's command line, and the
    // service manager starts the process in a directory of its own.
    const std::string config = std::filesystem::absolute(words[2], ec).string();
    // Install reads CONFIG as well, to find a wrong one early and to name the log file, but it
    // registers only the path. Run reads it afresh, so edits count from the next start.
    if (ec || !ReadConfig(config, &args, &log, &error)) {
      // ReadConfig gives a reason whenever it fails, so an empty one means that the absolute path
      // could not be made.
      if (error.empty()) error = "cannot make a full path of " + words[2];
      return UsageError("service", error);
    }
    if (verb == "install") {
      // The registered arguments lead back into this function: the service manager starts the
      // program with "service run NAME CONFIG", which takes the branch below.
      ok = InstallService(service, "yxcomm serve (" + name + ")", ExecutablePath(),
                          {"service", "run", name, config}, &error);
      if (ok) std::printf("installed %s: serve with the arguments of %s, logging to %s\n",
                          service.c_str(), config.c_str(), log.c_str());
    } else {
      int status = 0;
      // Laid out like a command line typed by hand, for instance {yxcomm, serve, DIR, --root,
      // D:\files}, so ServeMain finds its arguments at their usual places.
      std::vector<std::string> all = {argv[0], "serve"};
      all.insert(all.end(), args.begin(), args.end());
      auto body = [&all]() {
        // The pointers lead into the strings of `all`, which is captured by reference: it must
        // stay alive and unchanged in size while ServeMain runs. The closing null is what argv
        // ends with by convention and is not counted in argc.
        std::vector<char *> v;
        for (auto &a : all) v.push_back(&a[0]);
        v.push_back(nullptr);
        return ServeMain(static_cast<int>(all.size()), v.data());
      };
      // False means that it could not be run as a service, with the reason in `error`; otherwise
      // `status` is handed on as the exit status.
      if (!RunAsService(service, log, body, &status, &error)) {
        std::fprintf(stderr, "yxcomm service: %s (run yxcomm serve itself in a console)\n",
                     error.c_str());
        return kExitTimeout;
      }
      return status;
    }
  } else if (verb == "start") {
    ok = StartService(service, &error);
    if (ok) std::printf("started %s\n", service.c_str());
  } else if (verb == "stop") {
    ok = StopService(service, &error);
    if (ok) std::printf("stopped %s\n", service.c_str());
  } else if (verb == "reopen") {
    ok = AskServiceToReopen(service, &error);
    // This tells only that the request was passed on; whether the file could be opened is said in
    // the service's log.
    if (ok) std::printf("asked %s to open its log again\n", service.c_str());
  } else {
    ok = RemoveService(service, &error);
    if (ok) std::printf("removed %s\n", service.c_str());
  }
  // Every verb but run ends here, with `ok` and, on failure, the reason in `error`.
  if (ok) return kExitOk;
  std::fprintf(stderr, "yxcomm service %s %s: %s\n", verb.c_str(), name.c_str(), error.c_str());
  return kExitTimeout;
}

}  // namespace yxcli
