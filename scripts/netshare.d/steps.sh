# The steps every mode of scripts/netshare shares, sourced by it: counting
# and reporting, installing the mode's packages, the build, processes and
# mounts that are ended and unmounted at the end (by id, by path), and the
# exchange runs and file fetches between two directories. A mode's own file
# (scripts/netshare.d/MODE.sh) only makes its mount and chooses the runs.
#
# Before sourcing: `mode` (the line prefix is "netshare-$mode:") and
# `measure_lateness` (1 for scripts/netshare --lateness).

say() { echo "netshare-$mode: $*"; }
passed=0
failed=0
pass() { passed=$((passed + 1)); say "ok: $*"; }
fail() { failed=$((failed + 1)); say "FAILED: $*"; }
# The last line is what scripts/test counts; a run that checked nothing
# never passes.
finish() {
  echo "yxstage: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
  exit $?
}
abort() { fail "$*"; finish; }

need_root_and_fuse() {
  [ "$(id -u)" -eq 0 ] || abort "needs root (servers, a user or namespace of its own, FUSE mounts)"
  [ -c /dev/fuse ] || abort "/dev/fuse is missing: FUSE is not available, the share cannot be mounted"
}

# Installs what is missing of the given packages. A package that brings a
# system service must not leave it running: where no policy forbids starting
# services already, one is in place for the install only.
install_packages() {
  local missing= p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  local policy= rc
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy"
  fi
  # shellcheck disable=SC2086
  scripts/deps.sh --only $missing
  rc=$?
  [ -n "$policy" ] && rm -f "$policy"
  [ "$rc" -eq 0 ] || abort "could not install$missing"
}

# The peer program (its load modes) and the CLI, in a build of their own.
build_peers() {
  build=build/netshare
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYXCOMM_TESTS=ON -DYXCOMM_BENCH=OFF >/dev/null 2>&1 &&
    cmake --build "$build" --target yxpeer yxcomm >/dev/null || abort "build failed"
  peer=$repo/$build/tests/peer/yxpeer
  # YXCOMM_UNDER_TEST names another build of the CLI (an older one, to see
  # a step fail before a mend).
  cli=${YXCOMM_UNDER_TEST:-$(find "$repo/$build/cli" -maxdepth 1 -type f -name yxcomm -perm -u+x | head -n 1)}
  [ -x "$peer" ] && [ -n "$cli" ] || abort "yxpeer or yxcomm not built"
}

# ---------------------------------------------------------------- what is ended at the end

# Processes this run started, ended by id; mount points, unmounted; and
# the mode's own steps (stopping a server, removing a user), run last
# first.
pids=()
mounts=()
at_end=()
ended=0
end_all() {
  [ "$ended" -eq 1 ] && return
  ended=1
  trap '' INT TERM
  local p m i
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=${mounts[$i]}
    # A mount whose client died is still in the table ("transport endpoint
    # is not connected"), where mountpoint no longer says so.
    if grep -q " $m " /proc/mounts; then
      fusermount3 -u "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || umount "$m" 2>/dev/null ||
        umount -l "$m" 2>/dev/null || true
    fi
  done
  for ((i = ${#at_end[@]} - 1; i >= 0; i--)); do eval "${at_end[$i]}" || true; done
  [ -n "${w:-}" ] && rm -rf "$w"
}
# The work directory, removed at the end.
make_workdir() {
  w=$(mktemp -d "/tmp/yx$mode-XXXXXX")
  chmod 755 "$w"
  trap end_all EXIT
  trap 'exit 130' INT TERM
}

# Ends one process started by this run, by its id, and forgets it.
end_pid() {
  local p=$1 q kept=()
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for q in "${pids[@]}"; do [ "$q" = "$p" ] || kept+=("$q"); done
  pids=("${kept[@]}")
}

# Waits up to $2 tenths of a second for a process to end by itself.
wait_gone() {
  local _
  for _ in $(seq "${2:-100}"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---------------------------------------------------------------- exchanges

# Settings of every run's two hosts: AsyncRequestTimeout (RUN_TIMEOUT, ms)
# and MessageScanTime (RUN_SCAN, ms), and the directory whose listing shows
# what a run left (left_dir: the backing directory, or a mount whose
# listings are fresh).
RUN_TIMEOUT=${RUN_TIMEOUT:-20000}
RUN_SCAN=${RUN_SCAN:-1}

# Files a FUSE client keeps for a moment: a file removed through the mount
# while the client still held it open (its release comes after close()
# returned) is renamed to .fuse_hidden* and removed at the release. Waited
# for, up to 3 s, before anything left is counted.
settle_left() {
  local _
  for _ in $(seq 30); do
    ls -A "$left_dir" | grep -q '^\.fuse_hidden' || return 0
    sleep 0.1
  done
}

# Hidden names still there when no process holds them open: libfuse's own
# leftovers. A file removed while still open is hidden and then removed at
# its release without fail; only a removal that overtakes the release of a
# file already closed (the kernel sends it after close() returned) can find
# it open in libfuse and hide it just as that release goes by, and nothing
# ever removes it. Every other file left counts against the run.
orphaned_hidden() {
  local f n=0
  for f in "$left_dir"/.fuse_hidden*; do
    [ -f "$f" ] || continue
    [ -n "$(find /proc/[0-9]*/fd -maxdepth 1 -lname "*/${f##*/}*" 2>/dev/null | head -n 1)" ] && continue
    n=$((n + 1))
  done
  echo "$n"
}

# A file a FUSE client hid and never removed says by its size and first
# bytes which file of the exchange it was: empty (a reserved claim name
# replaced by the claim), a request header (a request read and removed),
# an answer (a temporary answer removed after its publish).
clear_left() {
  [ "$(ls -A "$left_dir" | wc -l)" -eq 0 ] && return
  ls -A "$left_dir" | head
  local f
  for f in "$left_dir"/.fuse_hidden*; do
    [ -f "$f" ] || continue
    say "left by the FUSE client: ${f##*/}, $(stat -c %s "$f") bytes, begins: $(head -c 48 "$f" | od -An -c | tr -s ' \n' ' ')"
  done
  find "$left_dir" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
}

# The logs of the mounts' clients (a mode adds them). A client writes
# there when its connection to the server fails, and its mount answers
# every call with EIO until it has reconnected (smbnetfs: a few seconds).
client_logs=()
client_log_marks() {
  local f
  for f in "${client_logs[@]}"; do stat -c %s "$f" 2>/dev/null || echo 0; done
}
# What the clients wrote since the marks ($1, from client_log_marks).
client_log_since() {
  local marks=($1) i=0 f
  for f in "${client_logs[@]}"; do
    tail -c +"$((${marks[$i]:-0} + 1))" "$f" 2>/dev/null | sed "s|^|$(basename "$f"): |"
    i=$((i + 1))
  done
}

# A field of the requester's DONE line.
done_field() { sed -nE "s/.* $1=([0-9]+).*/\1/p" <<<" $2"; }

# One run: label, exchanges, requester dir, answerer dir, parts. Every
# answer must arrive whole and once, every request be taken in once, and
# nothing be left. Only while a client said its mount failed (its log) may
# some requests end in their timeout, and answer parts be reported failed:
# each such exchange must then end as an error on both sides, never as a
# wrong, lost, doubled or left answer, and they must stay few (a tenth).
run() {
  local label=$1 count=$2 rdir=$3 adir=$4 parts=$5 start=$SECONDS marks
  marks=$(client_log_marks)
  (cd "$w" && YXPEER_QUIET=1 YXPEER_TIMEOUT=$RUN_TIMEOUT YXPEER_SCAN=$RUN_SCAN \
     exec "$peer" answer "$adir" ANS "$parts" "$count" 600000 >"$w/out/ans.txt" 2>&1) &
  local ans=$!
  pids+=($ans)
  local done
  done=$(YXPEER_QUIET=1 YXPEER_TIMEOUT=$RUN_TIMEOUT YXPEER_SCAN=$RUN_SCAN \
           "$peer" request "$rdir" REQ ANS "$count" 600000 "$label" | tail -n 1)
  # The answerer ends by itself after its last answer.
  wait_gone "$ans" 100 || true
  end_pid "$ans"
  settle_left
  local left dup refused orphans
  orphans=$(orphaned_hidden)
  left=$(($(ls -A "$left_dir" | wc -l) - orphans))
  dup=$(sed -nE 's/^DONE answered=[0-9]+ dup=([0-9]+).*/\1/p' "$w/out/ans.txt")
  refused=$(grep -c '^ANSFAIL' "$w/out/ans.txt" || true)
  say "$label: $done; requests taken in twice: ${dup:-?}; answer parts reported failed: $refused; files left: $left; left hidden by libfuse: $orphans; $((SECONDS - start)) s"
  local outage ok err
  outage=$(client_log_since "$marks")
  [ -n "$outage" ] && say "$label: the clients said meanwhile: $(tr '\n' ' ' <<<"$outage")"
  ok=$(done_field ok "$done") err=$(done_field err "$done")
  if [ "${dup:-x}" != 0 ] || [ "$left" -ne 0 ]; then
    fail "$label"
  else
    case "$done" in
      *" ok=$count wrong=0 err=0 bad=0 sendfail=0 left=0 "*) pass "$label" ;;
      *" wrong=0 err=$err bad=0 sendfail=0 left=0 "*)
        if [ -n "$outage" ] && [ "$((ok + err))" -eq "$count" ] && [ "$((err * 10))" -le "$count" ] &&
           [ "$refused" -le "$err" ]; then
          pass "$label ($err timed out and $refused answer parts reported failed while a client's mount failed)"
        else
          fail "$label"
        fi ;;
      *) fail "$label" ;;
    esac
  fi
  clear_left
}

# File fetches: yxcomm serve in one place, yxcomm fetch in the other, each
# fetch a process of its own: label, count, fetch dir, serve dir, file in
# $w/files, part size. Every fetched file must be byte-identical.
fetches() {
  local label=$1 count=$2 fdir=$3 sdir=$4 file=${5:-three.bin} part=${6:-2000} ok=0 bad=0
  local start_ms size
  size=$(stat -c %s "$w/files/$file")
  "$cli" serve "$sdir" --socket SRV --root "$w/files" --part-size "$part" --scan "$RUN_SCAN" \
    --timeout "$RUN_TIMEOUT" >"$w/out/serve.txt" 2>&1 &
  local srv=$!
  pids+=($srv)
  start_ms=$(date +%s%3N)
  local i
  for i in $(seq "$count"); do
    rm -f "$w/out/got.bin"
    if "$cli" fetch "$fdir" SRV "$file" "$w/out/got.bin" --socket FET --scan "$RUN_SCAN" \
         --timeout "$RUN_TIMEOUT" >"$w/out/fetch.txt" 2>&1 &&
       cmp -s "$w/files/$file" "$w/out/got.bin"; then
      ok=$((ok + 1))
    else
      bad=$((bad + 1))
      [ "$bad" -eq 1 ] && say "$label: fetch $i: $(tail -n 2 "$w/out/fetch.txt" | tr '\n' ' ')"
    fi
  done
  local ms=$(($(date +%s%3N) - start_ms))
  end_pid "$srv"
  settle_left
  local left
  left=$(($(ls -A "$left_dir" | wc -l) - $(orphaned_hidden)))
  say "$label: $count fetches of $size bytes in parts of $part: $ok whole, $bad failed or different; files left: $left; $ms ms ($((ms / count)) ms a fetch, process start included)"
  if [ "$ok" -eq "$count" ] && [ "$left" -eq 0 ]; then pass "$label"; else fail "$label"; fi
  clear_left
}
# The runs between two workstations, each on a mount of its own: the
# requester through one mount and the answerer through the other, both
# ways, one-part and three-part answers, and file fetches both ways.
two_mount_runs() {
  local one=$1 two=$2
  run one-requests-two-answers-1part "$n" "$one" "$two" 1
  run two-requests-one-answers-1part "$n" "$two" "$one" 1
  run one-requests-two-answers-3part "$n" "$one" "$two" 3
  run two-requests-one-answers-3part "$n" "$two" "$one" 3
  fetches one-fetches-two-serves "$nfetch" "$one" "$two"
  fetches two-fetches-one-serves "$nfetch" "$two" "$one"
}

# Answers that came after their requests had ended (a requester through
# one mount whose AsyncRequestTimeout of 20 ms runs out before its answerer
# through the other, which scans every 500 ms, takes the request in), removed
# at once by `yxcomm cleanup --yes`
# through the requester's mount: label, answerer's dir, requester's dir.
# Every file it says it deleted must be gone, and it may leave no file: a
# client may still hold a file it has just written (its server then refuses
# the removal as busy for a moment), which the cleanup waits out.
cleanup_after_late_answers() {
  local label=$1 adir=$2 rdir=$3 count=${N_LATE:-5}
  (cd "$w" && YXPEER_QUIET=1 YXPEER_TIMEOUT=$RUN_TIMEOUT YXPEER_SCAN=500 \
     exec "$peer" answer "$adir" ANS 1 "$count" 600000 >"$w/out/ans.txt" 2>&1) &
  local ans=$!
  pids+=($ans)
  YXPEER_QUIET=1 YXPEER_TIMEOUT=20 YXPEER_SCAN=$RUN_SCAN "$peer" request "$rdir" REQ ANS "$count" 600000 \
    "$label" >"$w/out/req.txt" 2>&1
  wait_gone "$ans" 100 || true
  end_pid "$ans"
  local there start_ms rc
  there=$(ls -A "$left_dir" | wc -l)
  start_ms=$(date +%s%3N)
  "$cli" cleanup "$rdir" --yes >"$w/out/cleanup.txt" 2>&1
  rc=$?
  local ms=$(($(date +%s%3N) - start_ms))
  settle_left
  local deleted kept still=0 n orphans left
  deleted=$(sed -nE 's/^  deleted: ([^:]+): .*/\1/p' "$w/out/cleanup.txt")
  kept=$(grep -c 'could not delete: ' "$w/out/cleanup.txt" || true)
  # By the listing: a lookup through a mount may still find a file removed
  # through the other.
  for n in $deleted; do ls -A "$left_dir" | grep -qxF "$n" && still=$((still + 1)); done
  orphans=$(orphaned_hidden)
  left=$(($(ls -A "$left_dir" | wc -l) - orphans))
  say "$label: $(tail -n 1 "$w/out/req.txt"); files there: $there; cleanup exit $rc in $ms ms:$(tail -n 1 "$w/out/cleanup.txt"); reported deleted but still there: $still; files left: $left"
  [ "$kept" -gt 0 ] && say "$label: $(grep 'could not delete: ' "$w/out/cleanup.txt" | head -n 3 | tr '\n' ' ')"
  if [ "$rc" -eq 0 ] && [ "$still" -eq 0 ] && [ "$left" -eq 0 ] && [ "$there" -gt 0 ]; then
    pass "$label"
  else
    fail "$label"
  fi
  clear_left
}

# The directory probe (create, rename that never replaces, delete) in a
# directory: it passes and leaves nothing.
probe_dir() {
  local label=$1 dir=$2 out
  if out=$("$cli" check "$dir" 2>&1) && [ -z "$(ls -A "$left_dir")" ]; then
    pass "directory probe $label: $out"
  else
    fail "directory probe $label: $out; left: $(ls -A "$left_dir" | tr '\n' ' ')"
    clear_left
  fi
}

# How late a file made in one directory shows in another, and a removed
# one goes, by lookup and by listing: from dir, seen in dir, label, rounds
# (default 10). Only with scripts/netshare --lateness (measure_lateness=1):
# a measurement, not a check.
lateness() {
  [ "${measure_lateness:-0}" = 1 ] || return 0
  python3 - "$1" "$2" "$3" "$mode" "${4:-10}" <<'PY' || fail "lateness probe $3"
import os, sys, time
mk, see, label, mode = sys.argv[1:5]
rounds = int(sys.argv[5])
def wait(cond):
    t = time.monotonic()
    while not cond():
        if time.monotonic() - t > 30: return 30.0
        time.sleep(0.0005)
    return time.monotonic() - t
def ms(v): return "%.0f" % (1000 * v)
def unlink(path):
    # A FUSE client may close its remote handle after close() has
    # returned, and its server refuses a removal meanwhile: EBUSY, for a
    # moment.
    t = time.monotonic()
    while True:
        try:
            os.unlink(path); return
        except OSError as e:
            if e.errno != 16 or time.monotonic() - t > 5: raise
            time.sleep(0.001)
def report(what, values):
    values.sort()
    print("netshare-%s: %s %s: median %s ms, max %s ms (of %d)" %
          (mode, what, label, ms(values[len(values) // 2]), ms(values[-1]), len(values)))
appear, vanish, gone_listed = [], [], []
for i in range(rounds):
    name = "late%02d.tst" % i
    os.path.exists(os.path.join(see, name))  # a negative lookup a cache may keep
    with open(os.path.join(mk, name), "w") as f: f.write("x")
    appear.append(wait(lambda: os.path.exists(os.path.join(see, name))))
    os.path.exists(os.path.join(see, name))
    unlink(os.path.join(mk, name))
    t = time.monotonic()
    gone_listed.append(wait(lambda: name not in os.listdir(see)))
    vanish.append(gone_listed[-1] + wait(lambda: not os.path.exists(os.path.join(see, name))))
report("a file made, appeared by lookup,", appear)
report("a file removed, gone from listings,", gone_listed)
report("a file removed, gone by lookup,", vanish)
PY
}
