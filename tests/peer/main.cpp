// The table of the peer's modes, and the start that picks one. Some rows
// answer alike with other bytes or another pace (echo beside serve's echo,
// parts3 beside serve's three parts, answer's parts): the tests compare each
// exactly, so none stands in for another.
#include <cstdio>
#include <cstring>

#include "peer.h"

namespace peer {

const Mode kModes[] = {
    // A host of one socket that answers its requests while its --life lasts
    // and prints a line per request taken and per answer written.
    {"echo", "", "main table socket count life delay scan wake stop",
     "one part: code + 1, body \"echo:\" and the request's; --count answers", Echo},
    {"parts3", "", "main table socket count life delay scan wake stop",
     "three parts \"part1\" to \"part3\", codes 1 to 3, each once the one before was claimed",
     PartsThree},
    {"parts", "", "main table socket count life delay scan wake stop",
     "as many parts as the request's body says, all answers at once", PartsCounted},
    {"silent", "", "main table socket count life delay scan wake stop",
     "takes requests in and never answers, until --life is over or --stop exists", Silent},
    // The second workstation of the reliability tests and the soak.
    {"answer", "dir socket parts count maxms ?stall",
     "$scan $wake $timeout $first-id $quiet $rss-at",
     "every request in PARTS parts, body the request's and \"|<part>\"; COUNT 0: until MAXMS",
     LoadAnswer},
    {"request", "dir socket target count maxms tag ?window bodysize",
     "$scan $wake $timeout $first-id $quiet $rss-at $start-at $id-skip $wait-mailbox",
     "COUNT requests to TARGET, WINDOW in flight, every part and error reported", LoadRequest},
    // The scripted answerer of the blocking tests.
    {"script", "dir name outfile ?steps...", "",
     "takes one request, writes it to OUTFILE, answers by steps part:CODE:HEX and wait:MS",
     Script},
    // The two halves of the exchanges between a Linux and a Windows host.
    {"serve", "dir socket stopfile", "$scan $wake $timeout $first-id $inplace $ready",
     "answers (code 3 in three parts, code 1 a file fetch, others \"echo:\") until STOPFILE",
     CrossServe},
    {"ask", "dir socket peer what",
     "$scan $wake $timeout $first-id $count $blocking $blocking-timeout",
     "requests one|three|fetch|many of PEER and checks the answers", CrossAsk},
    {"check", "dir count ready go", "", "makes READY, waits for GO, then probes DIR COUNT times",
     CrossCheck},
    // One message file written by hand, as a peer built to the protocol may.
    {"write", "dir name kind id way ?delay", "",
     "a response or request file, by rename, link, inplace or placeholder", WriteByHand},
    {"refusing", "dir id hold ?stopfile", "",
     "answers ID in two parts, the first one its requester may claim but not open for HOLD ms",
     RefusingAnswer},
    {"answers", "dir first count", "", "final parts of requests FIRST.. FIRST+COUNT-1, by rename",
     WriteAnswers},
    // A host whose mailbox it cannot read (the build over the static library only).
    {"unreadable", "dir life ?scan", "",
     "serves SRV while every open of its mailbox file is refused", Unreadable},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

int Usage() {
  std::fprintf(stderr, "usage: yxpeer MODE WORD... [--SETTING VALUE]...\n");
  for (const Mode *m = kModes; m->name != nullptr; ++m)
    std::fprintf(stderr, "  %s%s%s\n      %s%s%s\n", m->name, *m->words ? " " : "", m->words, m->about,
                 *m->settings ? "\n      settings: " : "", m->settings);
  return 2;
}

}  // namespace
}  // namespace peer

int main(int argc, char **argv) {
  if (argc < 2) return peer::Usage();
  for (const peer::Mode *m = peer::kModes; m->name != nullptr; ++m) {
    if (std::strcmp(argv[1], m->name) != 0) continue;
    peer::Args args;
    if (!args.Read(*m, argc, argv, 2)) return peer::Usage();
    return m->run(args);
  }
  return peer::Usage();
}
