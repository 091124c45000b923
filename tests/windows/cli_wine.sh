#!/usr/bin/env bash
# yxcomm.exe under Wine against the Linux yxcomm, through directories on the
# Linux disk that Wine shows as Z:\...: each side serves the other's
# requests, fetches and pushes; check, cleanup, dump and watch give the
# same lines as on Linux; a Ctrl+C (Wine turns SIGINT into it) and a
# taskkill end a command with its clean-up done; the served root refuses
# every way out of it.
#
# Usage: tests/windows/cli_wine.sh WINDOWS_YXCOMM_EXE LINUX_YXCOMM
# Runs in the Wine prefix and display of the environment (WINEPREFIX,
# DISPLAY), as the Windows test stage sets them up.
set -uo pipefail
win=$1
lin=$2
[ -x "$lin" ] || { echo "cli_wine: no Linux yxcomm at $lin" >&2; exit 2; }
[ -f "$win" ] || { echo "cli_wine: no yxcomm.exe at $win" >&2; exit 2; }
# A 64-bit program through the 64-bit loader itself: "wine" would start it
# as a process of its own, and a signal to the process this script started
# would never reach it. Wine's own programs (taskkill, wineboot) of the
# same bitness, which see its processes.
loader=wine
if file -b "$win" | grep -q 'PE32+'; then
  loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
fi
work=$(mktemp -d /tmp/yxcli-wine.XXXXXX)
failed=0
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
pass() { echo "ok: $*"; }
# Z:\ is Wine's drive for the Linux root.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
wine_temp=$(winepath -u 'C:\users' 2>/dev/null)/$(whoami)/Temp
# Every wait has a deadline: `wait_for SECONDS COMMAND...` polls until the
# command succeeds, or fails when the time is up.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
has_line() { grep -qE -- "$2" "$1" 2>/dev/null; }
# A Windows program's output through a file: a helper process Wine starts
# may keep a pipe it was given open long after the program has ended.
wrun() {
  local out
  out=$(mktemp "$work/out.XXXXXX")
  "$loader" "$@" </dev/null >"$out" 2>&1
  local rc=$?
  cat "$out"
  rm -f "$out"
  return "$rc"
}
gone() { ! kill -0 "$1" 2>/dev/null; }
# Waits up to 20 s for process $1 and leaves its status in $status.
reap() {
  if ! wait_for 20 gone "$1"; then
    kill -KILL "$1" 2>/dev/null
    status=timeout
  fi
  wait "$1" 2>/dev/null
  local rc=$?
  [ "${status:-}" = timeout ] || status=$rc
}
# The private directories serve makes in Wine's temporary directory.
serve_dirs() { ls -d "$wine_temp"/yxcomm-serve-* 2>/dev/null | sort; }

# ---------------------------------------------------------------- yxcomm.exe serve, Linux peers
d=$work/winserve
mkdir -p "$d/comm" "$d/files/sub" "$d/outside"
head -c 1048576 /dev/urandom >"$d/files/big.bin"
printf 'hello from the Windows side\n' >"$d/files/sub/a.txt"
printf 'secret\n' >"$d/outside/secret.txt"
ln -s "$d/outside" "$d/files/link"
ln -s "$d/outside/secret.txt" "$d/files/leaf.txt"
before_dirs=$(serve_dirs)
"$loader" "$win" serve "$(winpath "$d/comm")" --root "$(winpath "$d/files")" --part-size 10 \
  >"$d/serve.log" 2>&1 </dev/null &
serve_pid=$!
started+=("$serve_pid")
if ! wait_for 60 has_line "$d/serve.log" 'serving socket SERVER'; then
  fail "yxcomm.exe serve did not start: $(cat "$d/serve.log")"
else
  pass "yxcomm.exe serve started"
  out=$("$lin" request "$d/comm" SERVER --kind 7 --data hello 2>&1)
  [[ $? -eq 0 && $out == *'code=7 length=5 final(65535) text "hello"'* ]] &&
    pass "Linux request, one part" || fail "Linux request, one part: $out"
  out=$("$lin" request "$d/comm" SERVER --kind 7 --data '[part 1/3][part 2/3][part 3/3]' 2>&1)
  [[ $? -eq 0 && $(grep -c 'more-follows' <<<"$out") -eq 2 && $out == *'final(65535) text "[part 3/3]"'* ]] &&
    pass "Linux request, three parts" || fail "Linux request, three parts: $out"
  out=$("$lin" request "$d/comm" SERVER --kind 7 --data 'held up' --blocking 2>&1)
  [[ $? -eq 0 && $out == *'held up'* ]] && pass "Linux blocking request" ||
    fail "Linux blocking request: $out"
  # Ten bytes a part: 1 MiB is far too many parts; the file fetch of the
  # Windows side is the one below. This one is a small file.
  out=$("$lin" fetch "$d/comm" SERVER 'sub\a.txt' "$d/got.txt" 2>&1)
  [ $? -eq 0 ] && cmp -s "$d/files/sub/a.txt" "$d/got.txt" && pass "Linux fetch" ||
    fail "Linux fetch: $out"
  out=$("$lin" fetch "$d/comm" SERVER missing.txt "$d/none" 2>&1)
  rc=$?
  [[ $rc -eq 3 && $out == *'no such file'* && ! -e $d/none ]] && pass "Linux fetch of a missing file" ||
    fail "Linux fetch of a missing file: rc $rc: $out"
  printf 'pushed from Linux\n' >"$d/note.txt"
  out=$("$lin" push "$d/comm" SERVER "$d/note.txt" sub/note.txt 2>&1)
  [ $? -eq 0 ] && cmp -s "$d/note.txt" "$d/files/sub/note.txt" && pass "Linux push" ||
    fail "Linux push: $out"
  # The ways out of the root, each refused with status 2 (exit 3).
  while IFS='|' read -r remote why; do
    out=$("$lin" fetch "$d/comm" SERVER "$remote" "$d/escaped" 2>&1)
    rc=$?
    if [[ $rc -eq 3 && $out == *'status 2'*"$why"* && ! -e $d/escaped ]]; then
      pass "root refuses $remote"
    else
      fail "root refuses $remote: rc $rc: $out"
    fi
    rm -f "$d/escaped"
  done <<'EOF'
../outside/secret.txt|in the name
sub\..\..\outside\secret.txt|in the name
C:x|drive or stream name
C:\windows\win.ini|drive or stream name
Z:\etc\passwd|drive or stream name
\etc\passwd|absolute path
/etc/passwd|absolute path
\\localhost\c$\windows\win.ini|absolute path
link/secret.txt|a symbolic link or junction on the way (link)
leaf.txt|a symbolic link
NUL|a device name
sub\con.txt|a device name
COM1.log|a device name
sub.|ends in a dot or a space
a.txt::$DATA|drive or stream name
EOF
  out=$("$lin" push "$d/comm" SERVER "$d/note.txt" 'link\note.txt' 2>&1)
  [[ $? -ne 0 && ! -e $d/outside/note.txt ]] && pass "root refuses a push through a link" ||
    fail "root refuses a push through a link: $out"

  # A Ctrl+C (Wine turns SIGINT into the console's event): serve says so,
  # ends with 130, and leaves neither its mailbox nor its private directory.
  begin=$(date +%s%N)
  kill -INT "$serve_pid"
  reap "$serve_pid"
  echo "Ctrl+C: serve ended $(( ($(date +%s%N) - begin) / 1000000 )) ms after it"
  if [[ $status == 130 ]] && has_line "$d/serve.log" 'stopped +by Ctrl\+C' &&
     [ -z "$(ls -A "$d/comm")" ] && [ "$(serve_dirs)" = "$before_dirs" ]; then
    pass "yxcomm.exe serve stopped by Ctrl+C, nothing left behind"
  else
    fail "yxcomm.exe serve stopped by Ctrl+C: status $status, left $(ls -A "$d/comm") $(serve_dirs); $(tail -3 "$d/serve.log")"
  fi
fi

# ---------------------------------------------------------------- Linux serve, yxcomm.exe peers
d=$work/linserve
mkdir -p "$d/comm" "$d/files"
head -c 1048576 /dev/urandom >"$d/files/big.bin"
"$lin" serve "$d/comm" --root "$d/files" --part-size 10 >"$d/serve.log" 2>&1 </dev/null &
lserve_pid=$!
started+=("$lserve_pid")
wcomm=$(winpath "$d/comm")
if ! wait_for 20 has_line "$d/serve.log" 'serving socket SERVER'; then
  fail "Linux serve did not start: $(cat "$d/serve.log")"
else
  out=$(wrun "$win" request "$wcomm" SERVER --kind 7 --data hello 2>&1)
  [[ $? -eq 0 && $out == *'code=7 length=5 final(65535) text "hello"'* ]] &&
    pass "yxcomm.exe request, one part" || fail "yxcomm.exe request, one part: $out"
  out=$(wrun "$win" request "$wcomm" SERVER --kind 7 --data '[part 1/3][part 2/3][part 3/3]' --json 2>&1)
  [[ $? -eq 0 && $(grep -c '"lastPart":0,' <<<"$out") -eq 2 && $(grep -c '"lastPart":65535,' <<<"$out") -eq 1 ]] &&
    pass "yxcomm.exe request, three parts, --json" || fail "yxcomm.exe request, three parts: $out"
  out=$(wrun "$win" request "$wcomm" SERVER --kind 7 --data 'held up' --blocking 2>&1)
  [[ $? -eq 0 && $out == *'held up'* ]] && pass "yxcomm.exe blocking request" ||
    fail "yxcomm.exe blocking request: $out"
  for mode in "" --blocking; do
    rm -f "$d/got.bin"
    out=$(wrun "$win" fetch "$wcomm" SERVER big.bin "$(winpath "$d/got.bin")" $mode 2>&1)
    rc=$?
    [ $rc -eq 0 ] && cmp -s "$d/files/big.bin" "$d/got.bin" && pass "yxcomm.exe fetch of 1 MiB $mode" ||
      fail "yxcomm.exe fetch of 1 MiB $mode: rc $rc, $(cmp "$d/files/big.bin" "$d/got.bin" 2>&1): $out"
  done
  out=$(wrun "$win" fetch "$wcomm" SERVER missing.bin "$(winpath "$d/none")" 2>&1)
  rc=$?
  lout=$("$lin" fetch "$d/comm" SERVER missing.bin "$d/none" 2>&1)
  lrc=$?
  [[ $rc -eq $lrc && $rc -eq 3 && $out == "$lout" && ! -e $d/none ]] &&
    pass "yxcomm.exe fetch of a missing file: as on Linux" ||
    fail "yxcomm.exe fetch of a missing file: $rc $out / Linux $lrc $lout"
  printf 'pushed from Windows\n' >"$d/note.txt"
  # Both slashes, as operators type them.
  out=$(wrun "$win" push "$wcomm" SERVER "Z:$d/note.txt" stored.txt 2>&1)
  [ $? -eq 0 ] && cmp -s "$d/note.txt" "$d/files/stored.txt" && pass "yxcomm.exe push" ||
    fail "yxcomm.exe push: $out"

  # A request no one answers, stopped by Ctrl+C: withdrawn from the mailbox.
  "$loader" "$win" request "$wcomm" NOBODY --kind 5 --data wait --timeout 60000 >"$d/req.out" 2>&1 </dev/null &
  req_pid=$!
  started+=("$req_pid")
  if wait_for 60 test -e "$d/comm/NOBODY"; then
    kill -INT "$req_pid"
    reap "$req_pid"
    [[ $status == 130 && ! -e $d/comm/NOBODY ]] && grep -q 'stopped by Ctrl+C; withdrew its request' "$d/req.out" &&
      pass "yxcomm.exe request stopped by Ctrl+C, its request withdrawn" ||
      fail "yxcomm.exe request stopped by Ctrl+C: status $status, $(ls "$d/comm"): $(cat "$d/req.out")"
  else
    fail "yxcomm.exe request left no request in the mailbox: $(cat "$d/req.out")"
  fi
  kill -TERM "$lserve_pid"
  reap "$lserve_pid"
fi

# ---------------------------------------------------------------- check, cleanup, dump: as on Linux
d=$work/maint
mkdir -p "$d/comm"
"$lin" request "$d/comm" NOBODY --kind 5 --data 'hi there' --timeout 60000 >"$d/req.out" 2>&1 </dev/null &
req_pid=$!
started+=("$req_pid")
wait_for 20 test -s "$d/comm/NOBODY" && cp "$d/comm/NOBODY" "$d/NOBODY"
kill -INT "$req_pid"
reap "$req_pid"
cp "$d/NOBODY" "$d/comm/NOBODY"
: >"$d/comm/KEEP.SLB"
: >"$d/comm/notes.txt"
same() {  # what, Linux's and Windows's output (paths told apart)
  local l w
  l=$(sed "s|$d|DIR|g" <<<"$2")
  w=$(sed 's|\\\\|\\|g' <<<"$3" | sed "s|$(winpath "$d" | sed 's|\\|\\\\|g')|DIR|g" | tr '\\' /)
  if [ "$l" = "$w" ]; then pass "$1: as on Linux"; else fail "$1 differs:"$'\n'"$l"$'\n---\n'"$w"; fi
}
for form in "" --json; do
  same "dump $form" "$("$lin" dump $form "$d/NOBODY" 2>&1; echo "rc=$?")" \
    "$(wrun "$win" dump $form "$(winpath "$d/NOBODY")" 2>&1; echo "rc=$?")"
  same "check $form" "$("$lin" check $form "$d/comm" 2>&1; echo "rc=$?")" \
    "$(wrun "$win" check $form "$(winpath "$d/comm")" 2>&1; echo "rc=$?")"
  same "cleanup $form" "$("$lin" cleanup $form "$d/comm" 2>&1; echo "rc=$?")" \
    "$(wrun "$win" cleanup $form "$(winpath "$d/comm")" 2>&1; echo "rc=$?")"
done
same "check of a missing directory" "$("$lin" check "$d/none" 2>&1; echo "rc=$?")" \
  "$(wrun "$win" check "$(winpath "$d/none")" 2>&1; echo "rc=$?")"
# Names outside ASCII, on the command line and in the directory: UTF-8 in
# and out, as on Linux.
mkdir -p "$d/Zürich"
cp "$d/NOBODY" "$d/Zürich/PÉER"
: >"$d/Zürich/née.txt"
same "cleanup --json of Zürich" "$("$lin" cleanup --json "$d/Zürich" 2>&1; echo "rc=$?")" \
  "$(wrun "$win" cleanup --json "$(winpath "$d/Zürich")" 2>&1; echo "rc=$?")"
same "dump of Zürich/PÉER" "$("$lin" dump "$d/Zürich/PÉER" 2>&1; echo "rc=$?")" \
  "$(wrun "$win" dump "$(winpath "$d/Zürich/PÉER")" 2>&1; echo "rc=$?")"
out=$(wrun "$win" cleanup --yes "$(winpath "$d/comm")" 2>&1)
[[ $? -eq 0 && $(ls "$d/comm") == KEEP.SLB ]] && pass "cleanup --yes" || fail "cleanup --yes: $out; left $(ls "$d/comm")"

# ---------------------------------------------------------------- watch
d=$work/watch
mkdir -p "$d/comm"
"$loader" "$win" watch "$(winpath "$d/comm")" >"$d/watch.out" 2>&1 </dev/null &
watch_pid=$!
started+=("$watch_pid")
if wait_for 60 has_line "$d/watch.out" 'watching socket WATCH'; then
  has_line "$d/watch.out" 'files on change notices' && pass "watch on Z: is told of changes" ||
    fail "watch on Z: polls: $(head -1 "$d/watch.out")"
  cp "$work/maint/NOBODY" "$d/comm/PEER.tmp" && mv "$d/comm/PEER.tmp" "$d/comm/PEER"
  wait_for 20 has_line "$d/watch.out" 'appeared dir=\(main\) PEER: mailbox of socket PEER' &&
    pass "watch sees a file a Linux process made" || fail "watch saw no file: $(cat "$d/watch.out")"
  kill -INT "$watch_pid"
  reap "$watch_pid"
  [[ $status == 130 ]] && has_line "$d/watch.out" 'stopped +by Ctrl\+C' && pass "watch stopped by Ctrl+C" ||
    fail "watch stopped by Ctrl+C: status $status: $(tail -2 "$d/watch.out")"
else
  fail "watch did not start: $(cat "$d/watch.out")"
fi

# ---------------------------------------------------------------- taskkill
# Without /F, taskkill asks the program's windows to close: serve takes it
# as SIGTERM, with the same clean-up. The only yxcomm.exe of the prefix
# now is this one.
d=$work/taskkill
mkdir -p "$d/comm"
before_dirs=$(serve_dirs)
"$loader" "$win" serve "$(winpath "$d/comm")" >"$d/serve.log" 2>&1 </dev/null &
serve_pid=$!
started+=("$serve_pid")
if wait_for 60 has_line "$d/serve.log" 'serving socket SERVER'; then
  begin=$(date +%s%N)
  wrun taskkill /IM yxcomm.exe >/dev/null
  reap "$serve_pid"
  echo "taskkill: serve ended $(( ($(date +%s%N) - begin) / 1000000 )) ms after it began"
  [[ $status == 143 ]] && has_line "$d/serve.log" 'stopped +by a close request' &&
    [ -z "$(ls -A "$d/comm")" ] && [ "$(serve_dirs)" = "$before_dirs" ] &&
    pass "serve ended by taskkill, nothing left behind" ||
    fail "serve ended by taskkill: status $status: $(tail -2 "$d/serve.log")"
else
  fail "serve for taskkill did not start: $(cat "$d/serve.log")"
fi

# ---------------------------------------------------------------- service
# Under Wine's service manager: install, start, answer, reopen the log,
# stop with serve's clean-up, remove. (Wine's manager neither restarts a
# service after a crash nor keeps the flag for failed exits: the restart
# itself is not tested here.)
d=$work/service
mkdir -p "$d/comm" "$d/files"
printf 'from the service\n' >"$d/files/a.txt"
name=yxtest$$
{
  echo "# serve for the test"
  winpath "$d/comm"; echo
  echo "--root $(winpath "$d/files")"
  echo "--log $(winpath "$d/serve.log")"
} >"$d/serve.conf"
printf '%s\n' "$(winpath "$d/comm")" >"$d/nolog.conf"
out=$(wrun "$win" service install "$name" "$(winpath "$d/nolog.conf")")
[ $? -eq 64 ] && [[ $out == *'names no --log FILE'* ]] && pass "service install refuses a CONFIG without --log" ||
  fail "service install without --log: $out"
before_dirs=$(serve_dirs)
if out=$(wrun "$win" service install "$name" "$(winpath "$d/serve.conf")") &&
   out=$(wrun "$win" service start "$name"); then
  pass "service installed and started"
  wait_for 20 has_line "$d/serve.log" 'serving socket SERVER' || fail "the service logs nothing: $(cat "$d/serve.log")"
  out=$("$lin" fetch "$d/comm" SERVER a.txt "$d/got.txt" 2>&1)
  [ $? -eq 0 ] && cmp -s "$d/files/a.txt" "$d/got.txt" && pass "the service answers a Linux fetch" ||
    fail "the service answers a Linux fetch: $out"
  mv "$d/serve.log" "$d/serve.log.1"
  out=$(wrun "$win" service reopen "$name")
  wait_for 20 has_line "$d/serve.log" 'opened again \(yxcomm service reopen\)' &&
    has_line "$d/serve.log.1" 'closed to be opened again' && pass "service reopen: a new log file" ||
    fail "service reopen: $out; $(cat "$d/serve.log" "$d/serve.log.1" 2>&1 | tail -3)"
  out=$(wrun "$win" service stop "$name")
  rc=$?
  [[ $rc -eq 0 ]] && has_line "$d/serve.log" 'stopped +by the service manager' &&
    [ -z "$(ls -A "$d/comm")" ] && [ "$(serve_dirs)" = "$before_dirs" ] &&
    pass "service stopped with serve's clean-up" ||
    fail "service stop: rc $rc: $out; $(tail -2 "$d/serve.log"); left $(ls -A "$d/comm") $(serve_dirs)"
else
  fail "service install/start: $out"
fi
out=$(wrun "$win" service remove "$name")
[ $? -eq 0 ] && pass "service removed" || fail "service remove: $out"
out=$(wrun "$win" service start "$name")
[ $? -eq 1 ] && [[ $out == *"no service yxcomm-$name"* ]] && pass "a removed service is gone" ||
  fail "a removed service: $out"

# ---------------------------------------------------------------- demo
# Its server is a child process, stopped by a close request: the demo's
# directory and the server's private one both go.
before=$(ls -d "$wine_temp"/yxcomm-* 2>/dev/null | sort)
out=$(wrun "$win" demo)
rc=$?
[[ $rc -eq 0 && $out == *'all five steps worked'* && $(ls -d "$wine_temp"/yxcomm-* 2>/dev/null | sort) == "$before" ]] &&
  pass "demo, nothing left behind" || fail "demo: rc $rc: $(tail -3 <<<"$out"); left $(ls "$wine_temp")"

# ---------------------------------------------------------------- the session's end
# Last, as it ends every program of the prefix: "wineboot --end-session"
# sends the session's end to every window, as a logoff does. serve and a
# waiting request end as on SIGTERM, with their clean-up. The system may end
# a process once it has answered the session's end, which it does when its
# clean-up is done: the status is then the system's (0), not 143.
d=$work/session
mkdir -p "$d/comm"
before_dirs=$(serve_dirs)
"$loader" "$win" serve "$(winpath "$d/comm")" >"$d/serve.log" 2>&1 </dev/null &
serve_pid=$!
started+=("$serve_pid")
"$loader" "$win" request "$(winpath "$d/comm")" NOBODY --data wait --timeout 60000 >"$d/req.out" 2>&1 </dev/null &
req_pid=$!
started+=("$req_pid")
if wait_for 60 has_line "$d/serve.log" 'serving socket SERVER' && wait_for 60 test -e "$d/comm/NOBODY"; then
  begin=$(date +%s%N)
  wrun wineboot --end-session >/dev/null
  reap "$serve_pid"
  serve_status=$status
  reap "$req_pid"
  echo "the session's end: both ended $(( ($(date +%s%N) - begin) / 1000000 )) ms after wineboot began"
  [[ $serve_status == 143 || $serve_status == 0 ]] && has_line "$d/serve.log" "stopped +by the session's end" &&
    [ "$(serve_dirs)" = "$before_dirs" ] && pass "serve ended by the session's end, nothing left behind" ||
    fail "serve at the session's end: status $serve_status: $(tail -2 "$d/serve.log")"
  [[ ($status == 143 || $status == 0) && ! -e $d/comm/NOBODY ]] && grep -q "withdrew its request" "$d/req.out" &&
    pass "request ended by the session's end, its request withdrawn" ||
    fail "request at the session's end: status $status, $(ls "$d/comm"): $(cat "$d/req.out")"
else
  fail "serve or request did not start: $(cat "$d/serve.log" "$d/req.out")"
fi

[ "$failed" -eq 0 ] && echo "cli_wine: all passed" || echo "cli_wine: $failed failed"
[ "$failed" -eq 0 ]
