#!/usr/bin/env bash
# Two workstations on one SMB share: Samba on 127.0.0.1 and two smbnetfs
# mounts, one host through each (scripts/netshare smb2), about a hundred
# exchanges each way at the protocol's pace (AsyncRequestTimeout 500 ms,
# MessageScanTime 20). Needs root and FUSE; without them the stage fails.
set -u
cd "$(dirname "$0")/../.."
N=${NETSHARE_SMB2_N:-100} N_FETCH=${NETSHARE_SMB2_FETCH:-20} RUN_TIMEOUT=500 RUN_SCAN=20 \
  exec scripts/netshare.d/stage smb2 600
