# The smb2 mode: two workstations on one Samba share, each through its own
# smbnetfs mount (its own process and SMB3 session, so two client caches),
# neither on the backing directory. Runs, N exchanges each: requester
# through one mount and answerer through the other, both ways, one-part and
# three-part answers; file fetches (N_FETCH each way) of a three-part file.
# SMB2_OPTIONS (default below) are the mounts' options.
. scripts/netshare.d/samba.sh
# FUSE's own caches of names and attributes (1 s by default) would show a
# part claimed through the other mount as still there to every lookup; an
# exclusive create is asked of the client every time, but the requester's
# test of a part's name is a lookup.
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
two_mount_runs "$one" "$two"
finish
