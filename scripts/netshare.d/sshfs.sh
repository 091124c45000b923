# The sshfs mode: an OpenSSH server on 127.0.0.1 (a configuration and keys
# of its own) and an sshfs mount of the backing directory; the answerer on
# the backing directory and the requester through the mount, and the other
# way round, one-part and three-part answers, with sshfs's default caches
# and without them. SCAN sets both hosts' MessageScanTime (default 1) and
# WAKE=1 turns their WakeOnChange on: the mount tells no changes, so
# exchanges through it must still complete at the polling bound.
RUN_SCAN=${SCAN:-1}
RUN_TIMEOUT=${RUN_TIMEOUT_SSHFS:-60000}
export YXPEER_WAKE=${WAKE:-0}

need_root_and_fuse
install_packages openssh-server sshfs strace python3
build_peers
make_workdir
mkdir -p "$w"/{backing,mnt,out} /run/sshd
left_dir=$w/backing
ssh-keygen -q -t ed25519 -N '' -f "$w/key"
ssh-keygen -q -t ed25519 -N '' -f "$w/hostkey"
cp "$w/key.pub" "$w/authorized_keys"
port=$(free_port)
cat >"$w/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $w/hostkey
AuthorizedKeysFile $w/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $w/sshd.pid
Subsystem sftp internal-sftp
CONF
/usr/sbin/sshd -f "$w/sshd_config" -E "$w/sshd.log" || { cat "$w/sshd.log"; abort "sshd did not start"; }
for _ in $(seq 50); do [ -s "$w/sshd.pid" ] && break; sleep 0.1; done
sshd_pid=$(cat "$w/sshd.pid")
# The server, by its id, after the mount is gone.
at_end+=("kill $sshd_pid 2>/dev/null")
mounts+=("$w/mnt")
mount_share() {  # extra sshfs options, or none
  fusermount3 -u "$w/mnt" 2>/dev/null || fusermount -u "$w/mnt" 2>/dev/null || true
  sshfs -p "$port" -o "IdentityFile=$w/key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes${1:+,$1}" \
    "root@127.0.0.1:$w/backing" "$w/mnt" 2>"$w/sshfs.err" ||
    abort "the sshfs mount could not be made: $(cat "$w/sshfs.err")"
  say "mounted: $(mount | grep " $w/mnt ")"
}
mount_share ""
pass "share up"

# Three rounds: with sshfs's cache a removal takes about 21 s to show.
lateness "$w/backing" "$w/mnt" "on the backing side, seen through the mount" 3

# Which way the claim takes on the mount.
(cd "$w" && YXPEER_QUIET=1 YXPEER_TIMEOUT=10000 exec "$peer" answer "$w/backing" PA 1 20 30000 >/dev/null) &
probe=$!
pids+=($probe)
YXPEER_QUIET=1 YXPEER_TIMEOUT=10000 strace -f -o "$w/out/strace.txt" -e trace=renameat2,rename,link,unlink,openat \
  "$peer" request "$w/mnt" PR PA 20 30000 probe >/dev/null
wait_gone "$probe" 50 || true
end_pid "$probe"
t=$w/out/strace.txt
say "claims on the mount: renameat2 NOREPLACE succeeded $(grep -c 'RENAME_NOREPLACE) = 0' "$t") times, refused (EINVAL) $(grep -c 'RENAME_NOREPLACE) = -1 EINVAL' "$t") times; claim names reserved by exclusive create $(grep -cE 'rs!", O_WRONLY\|O_CREAT\|O_EXCL.* = [0-9]' "$t") times; parts claimed by a rename onto the reserved name $(grep -cE ' rename\(.*\.rsp", ".*\.rs!"\) = 0' "$t") times, by link+unlink $(grep -cE ' link\(.*\.rs!"\) = 0' "$t") times"
clear_left

# sshfs as mounted by default: names and attributes cached for 20 s.
run default-mount-requests-1part "$n" "$w/mnt" "$w/backing" 1
run default-mount-requests-3part "$n" "$w/mnt" "$w/backing" 3
run default-mount-answers-1part "$n" "$w/backing" "$w/mnt" 1
# A part answered through the mount waits until the previous one is seen
# gone, which the cache delays: two exchanges show it.
run default-mount-answers-3part 2 "$w/backing" "$w/mnt" 3
# Without the caches.
mount_share "dir_cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0"
run nocache-mount-requests-3part "$n" "$w/mnt" "$w/backing" 3
run nocache-mount-answers-1part "$n" "$w/backing" "$w/mnt" 1
run nocache-mount-answers-3part "$n" "$w/backing" "$w/mnt" 3
finish
