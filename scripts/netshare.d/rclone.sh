# The rclone mode (not a stage of the test command: rclone itself has
# crashed on this share): the Samba share of the smb mode mounted through
# rclone's SMB backend (`rclone mount`), the answerer on the backing
# directory and the requester through the mount, and the other way round;
# one-part and three-part answers, and file fetches. RCLONE_OPTIONS (default
# below) are the mount's options; RCLONE_OPTIONS="" shows rclone's defaults.
. scripts/netshare.d/samba.sh
options=${RCLONE_OPTIONS---dir-cache-time 0s --attr-timeout 0s --poll-interval 0 --vfs-cache-mode off}

samba_setup rclone rc
export RCLONE_CONFIG_YX_TYPE=smb RCLONE_CONFIG_YX_HOST=127.0.0.1 RCLONE_CONFIG_YX_PORT=$port \
  RCLONE_CONFIG_YX_USER=$user RCLONE_CONFIG_YX_PASS=$(rclone obscure "$password")
export RCLONE_CONFIG=$w/rclone.conf
: >"$RCLONE_CONFIG"
mounts+=("$w/rc")
# shellcheck disable=SC2086
rclone mount yx:yx "$w/rc" $options --log-file "$w/log/rclone.log" >/dev/null 2>&1 &
rc_pid=$!
at_end+=("kill $rc_pid 2>/dev/null; wait $rc_pid 2>/dev/null")
for _ in $(seq 100); do mountpoint -q "$w/rc" && break; kill -0 "$rc_pid" 2>/dev/null || break; sleep 0.1; done
mountpoint -q "$w/rc" || { tail -n 20 "$w/log/rclone.log"; abort "the rclone mount did not come up"; }
say "$(rclone version | head -n 1) mount: $(mount | grep " $w/rc ") (options: ${options:-none})"
pass "share up"
share=$w/rc

lateness "$w/backing" "$share" "on the backing side, seen through the mount"
lateness "$share" "$w/backing" "through the mount, seen on the backing side"
probe_dir "through the mount" "$share"

head -c 5000 /dev/urandom >"$w/files/three.bin"
run mount-requests-1part "$n" "$share" "$w/backing" 1
run mount-requests-3part "$n" "$share" "$w/backing" 3
run mount-answers-1part "$n" "$w/backing" "$share" 1
run mount-answers-3part "$n" "$w/backing" "$share" 3
fetches mount-fetches "$nfetch" "$share" "$w/backing"
fetches mount-serves "$nfetch" "$w/backing" "$share"
say "rclone's log: $(grep -c ' ERROR ' "$w/log/rclone.log") errors; the first: $(grep -m1 ' ERROR ' "$w/log/rclone.log" | cut -c1-300)"
kill -0 "$rc_pid" 2>/dev/null || fail "rclone ended by itself: $(grep -m1 -iE 'panic|fatal' "$w/log/rclone.log")"
finish
