// A host of the shared library that prints the ids of its sends: created
// with "CommDir=DIR;" + argv[2], it sends twice, creates again with argv[3]
// (when given) and sends once more. Each run is a fresh process, as the
// first id of a process needs.
#include <cstdio>
#include <string>

#include "yxcomm.h"

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::string dir = argv[1];
  YXCOMM comm = YxCommCreate(0, ("CommDir=" + dir + ";" + argv[2]).c_str());
  if (!comm) return 2;
  int32_t first = YxCommSendRequest(comm, nullptr, "PEER", 1, 0, "a", 1);
  int32_t second = YxCommSendRequest(comm, nullptr, "PEER", 1, 0, "b", 1);
  int32_t third = 0;
  if (argc > 3) {
    YXCOMM again = YxCommCreate(0, ("CommDir=" + dir + ";" + argv[3]).c_str());
    if (!again) return 2;
    third = YxCommSendRequest(again, nullptr, "PEER", 1, 0, "c", 1);
    YxCommDestroy(again);
  }
  std::printf("%d %d %d\n", first, second, third);
  YxCommDestroy(comm);
  return 0;
}
