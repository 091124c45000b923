#!/usr/bin/env bash
# The gluster stage again, on a volume with GlusterFS's own options (the
# clients' metadata cache of 1 s, which still holds a name removed through
# the other mount): every exchange whole and once at AsyncRequestTimeout
# 500 ms, and no network error on the healthy volume. Needs root and FUSE;
# without them the stage fails.
set -u
cd "$(dirname "$0")/../.."
GLUSTER_VOLUME_OPTIONS= N=${NETSHARE_GLUSTER_N:-100} N_FETCH=${NETSHARE_GLUSTER_FETCH:-20} RUN_TIMEOUT=500 \
  RUN_SCAN=20 exec scripts/netshare.d/stage gluster 600
