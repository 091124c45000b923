#!/usr/bin/env bash
# An sshfs share: OpenSSH on 127.0.0.1 and an sshfs mount
# (scripts/netshare sshfs), one host on the backing directory and its peer
# through the mount, about a hundred exchanges each way. Needs root and
# FUSE; without them the stage fails.
set -u
cd "$(dirname "$0")/../.."
N=${NETSHARE_SSHFS_N:-100} exec scripts/netshare.d/stage sshfs 600
