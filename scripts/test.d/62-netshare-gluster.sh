#!/usr/bin/env bash
# Two workstations on one GlusterFS volume: glusterd on 127.0.0.1 in
# namespaces of its own, a replica-2 volume of two local bricks and two
# FUSE client mounts, one host through each (scripts/netshare gluster),
# about a hundred exchanges each way at the protocol's pace
# (AsyncRequestTimeout 500 ms, MessageScanTime 20). Needs root and FUSE;
# without them the stage fails.
set -u
cd "$(dirname "$0")/../.."
N=${NETSHARE_GLUSTER_N:-100} N_FETCH=${NETSHARE_GLUSTER_FETCH:-20} RUN_TIMEOUT=500 RUN_SCAN=20 \
  exec scripts/netshare.d/stage gluster 600
