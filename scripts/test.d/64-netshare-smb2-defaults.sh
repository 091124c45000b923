#!/usr/bin/env bash
# The smb2 stage again, with both smbnetfs mounts as smbnetfs makes them
# (FUSE's entry and attribute caches of 1 s), as a workstation's mount
# rarely is the server operator's to set: every exchange whole and once at
# AsyncRequestTimeout 500 ms, with a lookup that lags behind the other
# mount. Needs root and FUSE; without them the stage fails.
set -u
cd "$(dirname "$0")/../.."
SMB2_OPTIONS= N=${NETSHARE_SMB2_N:-100} N_FETCH=${NETSHARE_SMB2_FETCH:-20} RUN_TIMEOUT=500 RUN_SCAN=20 \
  exec scripts/netshare.d/stage smb2 600
