# Samba's smbd on 127.0.0.1 only, on a port of its own, with a
# configuration, state directories and a password database of its own under
# the work directory, letting in one user made for the run (removed at the
# end); and smbnetfs (FUSE, libsmbclient) mounts of its one share, each its
# own process and SMB3 session. Sourced by the smb and smb2 modes.

samba_packages() { install_packages samba smbnetfs fuse3 strace python3; }

# What every Samba mode does first: its packages (and any more named), the
# test programs, a work directory with files/ and out/ (and any more
# named), and the server on $w/backing, which is where leftovers are looked for.
samba_setup() {
  local extra_packages=$1 extra_dirs=$2
  need_root_and_fuse
  samba_packages
  [ -n "$extra_packages" ] && install_packages $extra_packages
  build_peers
  make_workdir
  mkdir -p "$w"/{files,out} ${extra_dirs:+"$w/$extra_dirs"}
  left_dir=$w/backing
  samba_start
}

# Starts the server on $w/backing; sets user, password, port, smbd_pid.
samba_start() {
  mkdir -p "$w"/{private,lock,state,cache,pid,ncalrpc,log,backing}
  chmod 777 "$w/backing"
  user=yxsmb$$
  port=$(free_port)
  cat >"$w/smb.conf" <<CONF
[global]
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $port
  disable netbios = yes
  server role = standalone server
  server min protocol = SMB3_11
  private dir = $w/private
  lock directory = $w/lock
  state directory = $w/state
  cache directory = $w/cache
  pid directory = $w/pid
  ncalrpc dir = $w/ncalrpc
  log file = $w/log/smbd.log
  passdb backend = tdbsam:$w/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = no
[yx]
  path = $w/backing
  read only = no
  valid users = $user
CONF
  useradd -M -N -s /usr/sbin/nologin "$user" || abort "could not add the user $user"
  at_end+=("userdel '$user' 2>/dev/null || userdel -f '$user' 2>/dev/null || echo 'netshare-$mode: could not remove the user $user' >&2")
  password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
  printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$w/smb.conf" -a -s "$user" >/dev/null ||
    abort "smbpasswd failed"
  # In the foreground, as a process group of its own: the server ends its
  # group when it stops, which must not be this script's.
  /usr/sbin/smbd -F -s "$w/smb.conf" >"$w/log/smbd.out" 2>&1 &
  smbd_pid=$!
  # Runs after the user's mounts are gone and before the user goes.
  at_end+=("samba_stop")
  local up=0 _
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && { up=1; break; }
    kill -0 "$smbd_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$up" -eq 1 ] || { cat "$w/log/smbd.out" "$w/log/smbd.log" 2>/dev/null | tail -n 20; abort "smbd did not start"; }
  say "smbd $(/usr/sbin/smbd --version) on 127.0.0.1:$port only (process $smbd_pid)"
}

samba_stop() {
  # The server's children (one per connection), by their ids.
  local children c _
  children=$(ps -o pid= --ppid "$smbd_pid" 2>/dev/null || true)
  kill "$smbd_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$smbd_pid" 2>/dev/null || break; sleep 0.1; done
  for c in $children; do kill "$c" 2>/dev/null || true; done
  kill -9 "$smbd_pid" 2>/dev/null || true
  wait "$smbd_pid" 2>/dev/null || true
  # The user's own server process must be gone before the user goes.
  for c in $children; do
    for _ in $(seq 50); do kill -0 "$c" 2>/dev/null || break; sleep 0.1; done
  done
}

# Mounts the share through a smbnetfs process of its own: name (the mount
# point is $w/NAME, its client settings in $w/NAME.home), then smbnetfs and
# FUSE options (-o ..., or none). Sets share_path to the share's directory
# through the mount.
smbnetfs_mount() {
  local name=$1 mnt=$w/$1 home=$w/$1.home
  shift
  mkdir -p "$mnt" "$home/.smb" "$home/pid" "$home/lock"
  # libsmbclient reads ~/.smb/smb.conf: the client's own settings, the
  # system's left alone, and its run files under the client's own
  # directory (started from the repository, it once left smbnetfs.pid in
  # its root).
  printf '[global]\n  client min protocol = SMB3_11\n  disable netbios = yes\n  pid directory = %s\n  lock directory = %s\n' \
    "$home/pid" "$home/lock" >"$home/.smb/smb.conf"
  cat >"$home/.smb/smbnetfs.conf" <<CONF
auth "127.0.0.1" "$user" "$password"
smb_query_browsers "false"
CONF
  chmod 600 "$home/.smb/smbnetfs.conf"
  mounts+=("$mnt")
  client_logs+=("$w/log/smbnetfs-$name.out")
  # Run from the work directory: smbnetfs leaves its pid file where it runs.
  (cd "$w" && HOME=$home exec smbnetfs "$mnt" -f -o "config=$home/.smb/smbnetfs.conf" "$@" \
     >"$w/log/smbnetfs-$name.out" 2>&1) &
  local fs=$!
  # Ended after the unmount, by its id.
  at_end+=("kill $fs 2>/dev/null; wait $fs 2>/dev/null")
  # smbnetfs names a server's port with the host: "host:port".
  share_path=$mnt/127.0.0.1:$port/yx
  local ready=0 _
  for _ in $(seq 100); do
    mountpoint -q "$mnt" && ls "$share_path" >/dev/null 2>&1 && { ready=1; break; }
    kill -0 "$fs" 2>/dev/null || break
    sleep 0.1
  done
  [ "$ready" -eq 1 ] || { tail -n 20 "$w/log/smbnetfs-$name.out"; abort "the smbnetfs mount $name did not come up"; }
  echo probe >"$share_path/probe.txt" && [ "$(cat "$w/backing/probe.txt" 2>/dev/null)" = probe ] ||
    abort "a file written through the mount $name did not reach the backing directory"
  rm -f "$share_path/probe.txt"
  say "mounted $name: $(mount | grep " $mnt ")${*:+ (options: $*)}"
}
