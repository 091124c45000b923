# The smb2 mode: two workstations on one Samba share, each through its own
# smbnetfs mount (its own process and SMB3 session, so two client caches),
# neither on the backing directory. Runs, N exchanges each: requester
# through one mount and answerer through the other, both ways, one-part and
# three-part answers; file fetches (N_FETCH each way) of a three-part file
# and (N_FETCH_40000, default 6) of a 20-part one; then a cleanup through one
# mount of answers just written through the other. SMB2_OPTIONS (default
# below, empty for smbnetfs's own) are the mounts' options.
. scripts/netshare.d/samba.sh
# FUSE's own caches of names and attributes (1 s by default) show a part
# claimed through the other mount as still there to every lookup, and a
# reservation filled since as still empty; the library copes with both
# (the test command runs this mode with them too), and without them the
# exchanges wait less.
options=${SMB2_OPTIONS--o entry_timeout=0,attr_timeout=0,negative_timeout=0}

samba_setup "" ""
# shellcheck disable=SC2086
smbnetfs_mount one $options
one=$share_path
# shellcheck disable=SC2086
smbnetfs_mount two $options
two=$share_path
pass "two mounts of one share up"

lateness "$one" "$two" "through one mount, seen through the other"
probe_dir "through a mount" "$one"

head -c 5000 /dev/urandom >"$w/files/three.bin"
head -c 40000 /dev/urandom >"$w/files/forty.bin"
two_mount_runs "$one" "$two"
# Answers of 20 parts, each part waiting for the claim of the one before.
fetches one-fetches-two-serves-40000 "${N_FETCH_40000:-6}" "$one" "$two" forty.bin
fetches two-fetches-one-serves-40000 "${N_FETCH_40000:-6}" "$two" "$one" forty.bin
cleanup_after_late_answers cleanup-of-late-answers-through-two "$one" "$two"
finish
