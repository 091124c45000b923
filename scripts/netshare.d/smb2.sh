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

need_root_and_fuse
samba_packages
build_peers
make_workdir
mkdir -p "$w"/{files,out}
left_dir=$w/backing
samba_start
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
run one-requests-two-answers-1part "$n" "$one" "$two" 1
run two-requests-one-answers-1part "$n" "$two" "$one" 1
run one-requests-two-answers-3part "$n" "$one" "$two" 3
run two-requests-one-answers-3part "$n" "$two" "$one" 3
fetches one-fetches-two-serves "$nfetch" "$one" "$two"
fetches two-fetches-one-serves "$nfetch" "$two" "$one"
finish
