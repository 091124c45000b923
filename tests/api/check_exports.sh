#!/usr/bin/env bash
# The shared library exports the fifteen YxComm functions and the YxHost
# loop and probe, and nothing of its internals. The list here is the test's
# own, kept apart from src/api/exports.map: a name left out of the map, or
# added to it, shows here.
set -eu
lib=$1
expected="YxCommAddCommDir YxCommCancelAllRequests YxCommCheck YxCommCommDirCleanup
YxCommCreate YxCommCreateSocket YxCommDestroy YxCommGetCommDir YxCommGetSocketName
YxCommIsInCallback YxCommIsRequestPending YxCommSendAnswer YxCommSendAnswerPart
YxCommSendRequest YxCommSendRequestBlocking YxHostCheck YxHostKillTimer YxHostLastForeignPart YxHostNameListed
YxHostProbeDirectory YxHostQuit YxHostRun YxHostRunFor YxHostRunOnce YxHostSetPromptHandler
YxHostSetTimer YxHostTickCount YxHostWaitOnFd YxHostWatchState"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrWwVviu]$/ {print $3}' | sed 's/@.*//' | sort)
want=$(echo $expected | tr ' ' '\n' | sort)
if [ "$actual" != "$want" ]; then
  echo "exports differ (< expected, > actual):"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | wc -l) symbols as expected"
