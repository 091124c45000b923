#!/usr/bin/env bash
# Exchanges over a real SMB share: Samba on 127.0.0.1 with a configuration
# and a user of its own, mounted through smbnetfs (scripts/netshare smb), a
# bounded run of about a hundred exchanges each way. Needs root and FUSE;
# without them the stage fails (it never passes by doing nothing).
set -u
cd "$(dirname "$0")/../.."
N=${NETSHARE_SMB_N:-100} N_FETCH=${NETSHARE_SMB_FETCH:-20} N_SLOW=${NETSHARE_SMB_SLOW:-100} \
  exec scripts/netshare.d/stage smb 900
