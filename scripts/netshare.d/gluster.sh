# The gluster mode: two workstations on one distributed volume. glusterd
# with a state of its own, a replica-2 volume of two bricks on local
# directories, and two separate glusterfs FUSE clients mounting it (two
# client caches); neither side works on a brick. All of it runs in a
# private mount namespace (the daemons' state, runtime and log directories
# are the work directory's) and a private network namespace with only the
# loopback device, every server bound to 127.0.0.1 as well. Runs, N
# exchanges each: requester through one mount and answerer through the
# other, both ways, one-part and three-part answers; file fetches (N_FETCH
# each way) of a three-part file, and N_BIG fetches of 1 MiB each way; then
# a cleanup through one mount of answers just written through the other.
#
# GLUSTER_VOLUME_OPTIONS (name=value ..., default below; empty for
# GlusterFS's own) are set on the volume, GLUSTER_MOUNT_OPTIONS on both
# clients' command lines.
vol_options=${GLUSTER_VOLUME_OPTIONS-performance.md-cache-timeout=0}
mount_options=${GLUSTER_MOUNT_OPTIONS-}
nbig=${N_BIG:-2}

need_root_and_fuse
command -v unshare >/dev/null || abort "unshare (util-linux) is missing"
install_packages glusterfs-server glusterfs-client iproute2 python3
build_peers
if [ -z "${NETSHARE_GLUSTER_NS:-}" ]; then
  unshare --mount --net --propagation private true 2>"$repo/build/netshare/unshare.err" ||
    abort "private mount and network namespaces cannot be made: $(cat "$repo/build/netshare/unshare.err")"
  # Everything below in the namespaces; their mounts end with them, but
  # each is unmounted and each process ended by id all the same.
  NETSHARE_GLUSTER_NS=1 exec unshare --mount --net --propagation private bash scripts/netshare gluster
fi

make_workdir
mkdir -p "$w"/{files,out,log,run,lib,b1,b2}
ip link set lo up || abort "the loopback device of the network namespace could not be brought up"
# Gluster refuses 127.0.0.1 as a brick's host by its text: a name of its
# own for the loopback address, in this namespace's hosts file.
printf '127.0.0.1 localhost yxbrick\n' >"$w/hosts"
mount --bind "$w/hosts" /etc/hosts &&
  mount --bind "$w/lib" /var/lib/glusterd &&
  mount --bind "$w/run" /run &&
  mkdir -p /var/log/glusterfs /run/gluster &&
  mount --bind "$w/log" /var/log/glusterfs || abort "the private directories could not be bound"
cat >"$w/glusterd.vol" <<VOL
volume management
    type mgmt/glusterd
    option working-directory /var/lib/glusterd
    option transport-type socket
    option transport.socket.bind-address 127.0.0.1
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
VOL
glusterd -f "$w/glusterd.vol" --no-daemon >"$w/log/glusterd.out" 2>&1 &
glusterd_pid=$!
gluster_stop() {
  gluster --mode=script volume stop yx >/dev/null 2>&1
  # The bricks' and the self-heal daemon's processes, by the ids in their
  # pid files, should the stop have left any.
  local f p
  for f in /run/gluster/vols/yx/*.pid /run/gluster/shd/yx/*.pid; do
    [ -s "$f" ] || continue
    p=$(cat "$f")
    kill "$p" 2>/dev/null && wait_gone "$p" 50
  done
  kill "$glusterd_pid" 2>/dev/null || true
  wait "$glusterd_pid" 2>/dev/null || true
}
at_end+=("gluster_stop")
up=0
for _ in $(seq 100); do
  gluster --mode=script volume list >/dev/null 2>&1 && { up=1; break; }
  kill -0 "$glusterd_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$up" -eq 1 ] || { tail -n 20 "$w/log/glusterd.out"; abort "glusterd did not start"; }
gluster --mode=script volume create yx replica 2 "yxbrick:$w/b1" "yxbrick:$w/b2" force >"$w/out/gl.txt" 2>&1 ||
  { cat "$w/out/gl.txt"; abort "the volume could not be made"; }
for o in $vol_options; do
  gluster --mode=script volume set yx "${o%%=*}" "${o#*=}" >"$w/out/gl.txt" 2>&1 ||
    { cat "$w/out/gl.txt"; abort "the volume option $o could not be set"; }
done
gluster --mode=script volume start yx >"$w/out/gl.txt" 2>&1 || { cat "$w/out/gl.txt"; abort "the volume did not start"; }
say "$(glusterfs --version | head -n 1): volume yx, replica 2 of $w/b1 and $w/b2, options: ${vol_options:-none}; listening: $(ss -ltnH | awk '{print $4}' | sort | tr '\n' ' ')"

gluster_mount() {  # name
  local mnt=$w/$1
  mkdir -p "$mnt"
  mounts+=("$mnt")
  # shellcheck disable=SC2086
  glusterfs $mount_options --volfile-server=127.0.0.1 --volfile-id=yx --pid-file="$w/$1.pid" \
    --log-file="$w/log/client-$1.log" "$mnt" || abort "the client $1 did not start"
  at_end+=("[ -s '$w/$1.pid' ] && p=\$(cat '$w/$1.pid') && kill \$p 2>/dev/null && wait_gone \$p 50")
  local _
  for _ in $(seq 100); do mountpoint -q "$mnt" && ls "$mnt" >/dev/null 2>&1 && break; sleep 0.1; done
  mountpoint -q "$mnt" || abort "the mount $1 did not come up"
  say "mounted $1 (process $(cat "$w/$1.pid")): $(mount | grep " $mnt ")${mount_options:+ ($mount_options)}"
}
gluster_mount one
gluster_mount two
one=$w/one
two=$w/two
echo probe >"$one/probe.txt" && [ "$(cat "$two/probe.txt" 2>/dev/null)" = probe ] ||
  abort "a file written through one mount was not seen through the other"
rm -f "$one/probe.txt"
pass "volume up, two client mounts"
# A listing through a mount is fresh (the lookups are what the clients
# cache), so what a run leaves is counted there.
left_dir=$one

lateness "$one" "$two" "through one mount, seen through the other"
probe_dir "through a mount" "$one"

head -c 5000 /dev/urandom >"$w/files/three.bin"
head -c 1048576 /dev/urandom >"$w/files/big.bin"
two_mount_runs "$one" "$two"
fetches one-fetches-two-serves-1MiB "$nbig" "$one" "$two" big.bin 16384
fetches two-fetches-one-serves-1MiB "$nbig" "$two" "$one" big.bin 16384
cleanup_after_late_answers cleanup-of-late-answers-through-two "$one" "$two"
finish
