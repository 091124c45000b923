// The per-process settings that YxCommCreate reads from the configuration.
#pragma once

#include <cstdint>
#include <string>

#include "core/paths.h"

namespace yx {

struct Settings {
  char mainCommDir[kPathSize];  // without one trailing separator
  int32_t asyncRequestTimeout;
  int32_t messageScanTime;
  int32_t blockingMessageScanTime;
  int32_t blockingRequestTimeout;
  // The id the first send of the process takes; 0 when the key is absent.
  int32_t firstRequestId;
  bool wakeOnChange;  // WakeOnChange=1: cycles also run when a directory changes
  // The most requests one scan cycle takes in, and the most responses it
  // delivers: 1 unless MessagesPerScan says more.
  int32_t messagesPerScan = 1;
  // WaitForMailbox=1: a send never writes over a request that still lies in
  // the mailbox; it waits its turn instead (send.cpp).
  bool waitForMailbox;
};

// The most MessagesPerScan asks for: as many deliveries as the response
// queue holds claims. A cycle takes in at most one request per directory
// whatever the value.
constexpr int32_t kMaxMessagesPerScan = 1024;

// The largest request id whose response name ("%08ld.rsp") has 12
// characters, the most a receiver keeps: the ids run from 1 to it, and
// then from 1 again.
constexpr int32_t kMaxRequestId = 99999999;
constexpr int32_t kMaxFirstRequestId = kMaxRequestId;

// The id after `id` in that run.
constexpr int32_t RequestIdAfter(int32_t id) { return id >= 1 && id < kMaxRequestId ? id + 1 : 1; }

const Settings &GetSettings();

// Value of `key` in `config`: tokens split at runs of "=" and ";", taken
// in pairs, the first pair whose key matches without regard to case wins.
// Empty when the key is absent or has no value. A null config is empty.
std::string GetConfigValue(const char *config, const char *key);

// What atol does: leading white space, an optional sign, decimal digits.
int32_t ParseDecimal(const std::string &text);

// WakeOnChange of the configuration: "1" turns wakes on, anything else or
// nothing leaves them off.
void SetWakeOnChange(const std::string &value);

// MessagesPerScan: a decimal number from 1 to kMaxMessagesPerScan; a larger
// one asks for as many as a cycle may, and is taken as kMaxMessagesPerScan.
// Anything else (0, a negative value, no digits, an empty value) counts as
// absent: one request and one response per cycle.
void SetMessagesPerScan(const std::string &value);
// WaitForMailbox of the configuration: "1" turns the waiting send on,
// anything else or nothing leaves the send replacing the mailbox.
void SetWaitForMailbox(const std::string &value);

// FirstRequestId: a decimal number of 1 or more; one beyond
// kMaxFirstRequestId is brought into the ids' run as the counter comes to
// it from 1 (100000000 is 1 again). Anything else (0, a negative value, no
// digits, an empty value) counts as absent (0).
void SetFirstRequestId(const std::string &value);

// Sets the settings from `config` and makes a new, empty directory table.
// A CommDir of kPathSize characters or more is refused (the main directory
// is then empty). False when the table could not be allocated.
bool ApplyConfiguration(const std::string &commDir, int32_t asyncRequestTimeout,
                        int32_t messageScanTime, int32_t blockingMessageScanTime,
                        int32_t blockingRequestTimeout);

}  // namespace yx
