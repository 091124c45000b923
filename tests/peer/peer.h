// The one peer program of the tests between processes: a host of the
// shared library (or a hand-writer of message files) in a process of its
// own. Each mode is a row of the table in main.cpp, and every mode reads its
// command line through the one Args below.
//
//   yxpeer MODE WORD... [--SETTING VALUE]...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "yxcomm.h"

namespace peer {

class Args;

struct Mode {
  const char *name;
  // The words after the mode, in order, by name; "?" before a name makes it
  // and every later one optional, "..." after the last one takes the rest.
  const char *words;
  // The settings it takes as "--name value" (repeatable). A name marked "$"
  // may also come from the environment, as YXPEER_NAME ('-' as '_').
  const char *settings;
  const char *about;
  int (*run)(const Args &);
};

// The table of modes, ended by a row without a name.
extern const Mode kModes[];

class Args {
 public:
  // Reads argv[first..] against `mode`. False, with a line on stderr, for a
  // word too many or too few, a setting `mode` does not name, or a setting
  // without its value.
  bool Read(const Mode &mode, int argc, char **argv, int first);
  // The word or setting `name`: the command line's (the last one where it is
  // repeated), else the environment's where the mode allows it, else
  // `fallback`. An empty value counts as none.
  std::string Text(const std::string &name, const std::string &fallback = "") const;
  long Number(const std::string &name, long fallback) const;
  // Whether `name` was given, on the command line or in the environment.
  bool Has(const std::string &name) const;
  // Every value given for `name`, in order: a repeated setting, or the words
  // a "..." name took.
  std::vector<std::string> All(const std::string &name) const;

 private:
  std::string FromEnvironment(const std::string &name) const;
  std::map<std::string, std::vector<std::string>> given_;
  std::vector<std::string> fromEnvironment_;
};

// A request as the socket's callback was handed it, copied out of the event.
struct Request {
  int32_t id = 0;
  bool mainDir = true;
  std::string dirName, peerName;
  int32_t code = 0;
  std::string body;
  // The directory argument of the answer calls: null for the main directory.
  const char *Dir() const { return mainDir ? nullptr : dirName.c_str(); }
};
Request RequestOf(const CommEvent *e);

// At most `max` characters of `s`, each outside '!'..'~' shown as '.'.
std::string Printable(const std::string &s, size_t max);

// The modes, one function each (or one for a family of rows).
int Echo(const Args &a);
int PartsThree(const Args &a);
int PartsCounted(const Args &a);
int Silent(const Args &a);
int LoadAnswer(const Args &a);
int LoadRequest(const Args &a);
int Script(const Args &a);
int WriteAnswers(const Args &a);
int RefusingAnswer(const Args &a);
int CrossServe(const Args &a);
int CrossAsk(const Args &a);
int CrossCheck(const Args &a);
int WriteByHand(const Args &a);
int Unreadable(const Args &a);

}  // namespace peer
