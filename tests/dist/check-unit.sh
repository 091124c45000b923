#!/usr/bin/env bash
# yxcomm-serve@.service as the Debian package installs it, run for real:
#  - the package installed by dpkg into an overlay of this system's root
#    (this system itself untouched): its postinst makes the user yxcomm;
#  - systemd-analyze verify over the unit there;
#  - systemd as PID 1 of its own PID, mount, network, UTS and IPC
#    namespaces over that root, in a cgroup of its own, booted to an empty
#    target; the sample arguments file edited as an operator would, in a
#    directory bound in from here; a requester here talks to the instance:
#    request, fetch, push; the user, the private directory, the journal;
#    a crash restarted, a stop by SIGTERM clean, a wrong file not restarted.
# Prints one line per check; exits 0 when all passed, 77 when it cannot run
# here (not root, no unshare or overlay).
#
# Usage: tests/dist/check-unit.sh DEB
set -u
deb=$(realpath "${1:?usage: check-unit.sh DEB}")
[ "$(id -u)" -eq 0 ] || { echo "unit: skip (needs root: dpkg, mounts, namespaces)"; exit 77; }
command -v unshare >/dev/null && command -v nsenter >/dev/null || { echo "unit: skip (no unshare)"; exit 77; }
work=$(mktemp -d)
upper=$work/upper
tree=$work/tree
init_pid=
launcher_pid=
cgroups=()
cleanup() {
  if [ -n "$init_pid" ]; then kill -KILL "$init_pid" 2>/dev/null; fi
  if [ -n "$launcher_pid" ]; then wait "$launcher_pid" 2>/dev/null; fi
  # The cgroups systemd made below ours, deepest first, once the last of
  # its processes has gone (a few moments after the kill at most).
  local c
  for c in "${cgroups[@]}"; do
    until_true 10 sh -c "find '$c' -depth -type d -exec rmdir {} + 2>/dev/null; [ ! -d '$c' ]" ||
      echo "unit: the cgroup $c is left" >&2
  done
  rm -rf "$work"
}
trap cleanup EXIT
check_prefix=unit
# shellcheck source=tests/dist/checks.sh
. "$(dirname "$(realpath "$0")")/checks.sh"
# until SECONDS COMMAND...: true as soon as the command is, false at the deadline.
until_true() {
  local end=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$end" ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  "$@"
}

mkdir -p "$upper" "$work/wk" "$tree" "$work/comm" "$work/files" "$work/host"
overlay() {  # the root as the package would change it, in this mount namespace
  mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$work/wk" "$tree"
}
export -f overlay
export upper tree work

# ---------------------------------------------------------------- install
install_deb() {
  cp "$deb" "$work/pkg.deb"
  unshare --mount --propagation private bash -c '
    set -e
    overlay
    mkdir -p "$tree/tmp/yxunit"
    mount --bind "$work" "$tree/tmp/yxunit"
    chroot "$tree" dpkg -i /tmp/yxunit/pkg.deb
    chroot "$tree" getent passwd yxcomm
    chroot "$tree" test -x /usr/bin/yxcomm'
}
check "the package installs with dpkg; its postinst makes the user yxcomm" install_deb
[ "$failed" -eq 0 ] || { echo "unit: 0 passed, $failed failed"; exit 1; }
uid=$(awk -F: '$1 == "yxcomm" { print $3 }' "$upper/etc/passwd")
gid=$(awk -F: '$1 == "yxcomm" { print $3 }' "$upper/etc/group")

# The sample file as an operator makes an instance of it: its directory and
# root those bound in from here, --no-clobber on.
conf_from_sample() {
  local sample=$upper/usr/share/doc/yxcomm32/examples/serve-example.conf
  [ -f "$sample" ] || die "no sample file" || return 1
  mkdir -p "$upper/etc/yxcomm"
  sed -e 's|^/srv/yxcomm$|/srv/yxunit-comm|' -e 's|^#--root .*|--root /srv/yxunit-files|' \
    -e 's|^#--no-clobber$|--no-clobber|' "$sample" >"$upper/etc/yxcomm/serve-t.conf"
  grep -qx -e /srv/yxunit-comm "$upper/etc/yxcomm/serve-t.conf" &&
    grep -qx -e "--root /srv/yxunit-files" "$upper/etc/yxcomm/serve-t.conf" &&
    grep -qx -e --no-clobber "$upper/etc/yxcomm/serve-t.conf" || die "the sample has other lines"
  printf '/srv/yxunit-comm\n--nope\n' >"$upper/etc/yxcomm/serve-bad.conf"
  # Shared with the group yxcomm, as the sample says.
  chgrp "$gid" "$work/comm" "$work/files" && chmod 2775 "$work/comm" "$work/files"
  echo "kept" >"$work/files/kept.txt"
  echo "from the files" >"$work/files/a.txt"
}
check "an instance's arguments from the sample file" conf_from_sample

# ---------------------------------------------------------------- systemd
# Nothing but what the service needs: no target of this system's own.
mkdir -p "$upper/etc/systemd/system"
printf '[Unit]\nDescription=only what is started by hand\nDefaultDependencies=no\n' \
  >"$upper/etc/systemd/system/yxunit.target"
for h in systemd unified; do
  c=/sys/fs/cgroup/$h/yxunit-$$
  [ -d "/sys/fs/cgroup/$h" ] && mkdir "$c" && cgroups+=("$c")
done
boot() {
  # shellcheck disable=SC2016
  unshare --fork --pid --mount --net --uts --ipc --propagation private bash -c '
    set -e
    for c in /sys/fs/cgroup/{systemd,unified}/yxunit-'$$'; do [ -d "$c" ] && echo 0 >"$c/cgroup.procs"; done
    overlay
    mkdir -p "$tree/srv/yxunit-comm" "$tree/srv/yxunit-files"
    mount --bind "$work/comm" "$tree/srv/yxunit-comm"
    mount --bind "$work/files" "$tree/srv/yxunit-files"
    mount -t proc proc "$tree/proc"
    mount -t sysfs -o ro sysfs "$tree/sys"
    mount -t tmpfs tmpfs "$tree/sys/fs/cgroup"
    for h in systemd unified; do
      c=/sys/fs/cgroup/$h/yxunit-'$$'
      [ -d "$c" ] && mkdir "$tree/sys/fs/cgroup/$h" && mount --bind "$c" "$tree/sys/fs/cgroup/$h"
    done
    mount --rbind /dev "$tree/dev"
    mount -t tmpfs tmpfs "$tree/run"
    mount -t tmpfs tmpfs "$tree/tmp"
    exec chroot "$tree" env -i container=yxunit /lib/systemd/systemd --system --unit=yxunit.target \
      --log-target=console' >"$work/systemd.log" 2>&1 &
  launcher_pid=$!
  until_true 20 sh -c "ps -o pid= --ppid $launcher_pid | grep -q ." || return 1
  init_pid=$(ps -o pid= --ppid "$launcher_pid" | tr -d ' ')
  until_true 60 inside systemctl is-system-running --wait || { cat "$work/systemd.log"; return 1; }
}
inside() { nsenter -t "$init_pid" -m -p -u -i -n -r -w "$@"; }
check "systemd as PID 1 of its own namespaces over the installed root" boot
[ -n "$init_pid" ] || { echo "unit: $passed passed, $((failed + 1)) failed"; exit 1; }

verify() {
  # It says an unknown key or a value it cannot read and still exits 0:
  # anything it says is a fault.
  local out
  out=$(inside systemd-analyze verify yxcomm-serve@t.service 2>&1) || die "$out" || return 1
  [ -z "$out" ] || die "$out"
}
check "systemd-analyze verify yxcomm-serve@t.service" verify

yx() { LD_LIBRARY_PATH=$work/host/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH) timeout 60 "$work/host/usr/bin/yxcomm" "$@"; }
dpkg -x "$deb" "$work/host"
journal() { inside journalctl -u yxcomm-serve@t.service -o cat --no-pager; }
main_pid() { inside systemctl show -p MainPID --value yxcomm-serve@t.service; }
serving_since() {  # the journal has N "serving" lines
  [ "$(journal | grep -c '^[0-9TZ:.-]* serving socket SERVER')" -ge "$1" ]
}
answers() {
  local out
  out=$(yx request "$work/comm" SERVER --data "hello $1" --timeout 5000 2>&1) || die "request: $out" || return 1
  echo "$out" | grep -q "hello $1" || die "no answer: $out"
}

start() {
  inside systemctl start yxcomm-serve@t.service || { journal; return 1; }
  until_true 20 serving_since 1 || { journal; return 1; }
  answers started || return 1
  local out
  out=$(yx fetch "$work/comm" SERVER a.txt - --timeout 5000 2>/dev/null) && [ "$out" = "from the files" ] ||
    die "fetch: $out" || return 1
  echo new >"$work/new.txt"
  yx push "$work/comm" SERVER "$work/new.txt" pushed.txt --timeout 5000 || return 1
  # --no-clobber from the file: a push over a file is refused (exit 3).
  local rc=0
  yx push "$work/comm" SERVER "$work/new.txt" kept.txt --timeout 5000 || rc=$?
  [ "$rc" = 3 ] && [ "$(cat "$work/files/kept.txt")" = kept ] || die "push over kept.txt: exit $rc"
}
check "systemctl start yxcomm-serve@t: request, fetch, push from here" start

as_user() {
  local pid
  pid=$(main_pid)
  [ "$(inside stat -c %u:%g "/proc/$pid")" = "$uid:$gid" ] || die "serve runs as $(inside stat -c %u:%g "/proc/$pid")" || return 1
  # What it wrote into the shared files is the user's, in the group.
  [ "$(stat -c %u:%g "$work/files/pushed.txt")" = "$uid:$gid" ] || die "pushed.txt: $(stat -c %u:%g "$work/files/pushed.txt")" || return 1
  # Its private directory under the unit's runtime directory, its own alone.
  local private
  private=$(inside sh -c 'ls -d /run/yxcomm-serve/t/yxcomm-serve-*')
  [ -n "$private" ] && [ "$(inside stat -c %u:%a /run/yxcomm-serve/t)" = "$uid:700" ] ||
    die "private directory: $private $(inside stat -c %u:%a /run/yxcomm-serve/t)"
}
check "serve runs as yxcomm; its files are the user's; its private directory in /run/yxcomm-serve/t" as_user

journal_lines() {
  local j
  j=$(journal)
  echo "$j"
  # One line a record, each with the time; no progress, no carriage return.
  echo "$j" | grep -q " request  id=.*hello started" || die "no request line" || return 1
  echo "$j" | grep -q " answer   id=" || die "no answer line" || return 1
  if echo "$j" | grep -v '^20[0-9-]*T[0-9:.]*Z ' | grep -q .; then die "lines that are no records"; fi
  if journal | grep -q $'\r'; then die "a carriage return"; fi
}
check "the journal: one line a record" journal_lines

restart() {
  local before
  before=$(main_pid)
  inside systemctl kill -s KILL --kill-who=main yxcomm-serve@t.service || return 1
  until_true 30 sh -c "[ \"\$(nsenter -t $init_pid -m -p -r -w systemctl show -p NRestarts --value yxcomm-serve@t.service)\" = 1 ]" ||
    die "not restarted" || return 1
  until_true 20 serving_since 2 || { journal; return 1; }
  [ "$(main_pid)" != "$before" ] || die "the same process"
  answers restarted
}
check "killed, it is restarted and answers again" restart

stop() {
  inside systemctl stop yxcomm-serve@t.service || return 1
  local state result
  state=$(inside systemctl show -p ActiveState --value yxcomm-serve@t.service)
  result=$(inside systemctl show -p Result --value yxcomm-serve@t.service)
  [ "$state" = inactive ] && [ "$result" = success ] || die "after the stop: $state, $result" || return 1
  journal | tail -n 3
  journal | grep -q "stopped  *by SIGTERM: " || die "no stop line" || return 1
  if inside test -e /run/yxcomm-serve/t; then die "/run/yxcomm-serve/t is left"; fi
  [ -z "$(ls -A "$work/comm")" ] || die "left in the directory: $(ls -A "$work/comm")"
}
check "systemctl stop: SIGTERM, a clean end, nothing left behind" stop

wrong_file() {
  inside systemctl start yxcomm-serve@bad.service
  # Failed at once: a restart would show "activating" (auto-restart) first.
  until_true 20 sh -c "nsenter -t $init_pid -m -p -r -w systemctl is-failed --quiet yxcomm-serve@bad.service" ||
    die "not failed: $(inside systemctl show -p ActiveState,SubState,NRestarts yxcomm-serve@bad.service)" || return 1
  [ "$(inside systemctl show -p NRestarts --value yxcomm-serve@bad.service)" = 0 ] &&
    [ "$(inside systemctl show -p ExecMainStatus --value yxcomm-serve@bad.service)" = 64 ] || die "restarted or another status" || return 1
  inside journalctl -u yxcomm-serve@bad.service -o cat --no-pager | grep "line 2: unknown option --nope"
}
check "a wrong arguments file: failed with 64, not restarted, the line in the journal" wrong_file

echo "unit: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
