# The smb mode: one smbnetfs mount of the Samba share. Runs, each N
# exchanges: the answerer on the backing directory and the requester
# through the mount, the other way round, and both through the mount;
# one-part and three-part answers, and file fetches (N_FETCH each way).
# Three-part answers written through the mount to a requester on the
# backing side: N_SLOW of them (default N).
. scripts/netshare.d/samba.sh
nslow=${N_SLOW:-$n}

samba_setup "" ""
smbnetfs_mount mnt
share=$share_path
pass "share up"

lateness "$w/backing" "$share" "on the backing side, seen through the mount"
lateness "$share" "$w/backing" "through the mount, seen on the backing side"
# Case: one name made on the backing side, looked up in other case through
# the mount; two names differing in case on the backing side.
python3 - "$w/backing" "$share" <<'PY' || fail "case probe"
import os, sys
back, mnt = sys.argv[1], sys.argv[2]
with open(os.path.join(back, "CaseT"), "w") as f: f.write("1")
print("netshare-smb: case: 'caset' through the mount finds 'CaseT': %s" %
      os.path.exists(os.path.join(mnt, "caset")))
with open(os.path.join(back, "caset"), "w") as f: f.write("22")
listed = sorted(n for n in os.listdir(mnt) if n.lower() == "caset")
reads = {}
for n in ("CaseT", "caset"):
    try:
        with open(os.path.join(mnt, n)) as f: reads[n] = f.read()
    except OSError as e:
        reads[n] = "error %s" % e.errno
print("netshare-smb: case: with 'CaseT' (1 byte) and 'caset' (2 bytes) on the backing side, "
      "the mount lists %s and reads %s" % (listed, reads))
os.unlink(os.path.join(back, "CaseT")); os.unlink(os.path.join(back, "caset"))
# A request mailbox looked for in other case: socket "ANS" through the
# mount finds a mailbox "ans" written on the backing side.
with open(os.path.join(back, "ans"), "w") as f: f.write("r")
print("netshare-smb: case: the mailbox 'ANS' looked up through the mount finds 'ans': %s" %
      os.path.exists(os.path.join(mnt, "ANS")))
os.unlink(os.path.join(back, "ans"))
PY

# Which ways the platform layer takes on the mount: three-part exchanges
# with both processes through it, under strace.
(cd "$w" && YXPEER_QUIET=1 YXPEER_TIMEOUT=20000 exec strace -f -o "$w/out/strace-ans.txt" \
   -e trace=renameat2,rename,link,unlink,openat "$peer" answer "$share" PA 3 3 30000 >"$w/out/probe-ans.txt" 2>&1) &
probe=$!
pids+=($probe)
sleep 0.5
YXPEER_QUIET=1 YXPEER_TIMEOUT=20000 strace -f -o "$w/out/strace-req.txt" -e trace=renameat2,rename,link,unlink,openat \
  "$peer" request "$share" PR PA 3 30000 probe >"$w/out/probe-req.txt" 2>&1
wait_gone "$probe" 50 || true
end_pid "$probe"
t=$w/out/strace-req.txt
a=$w/out/strace-ans.txt
say "claims (requester through the mount): RENAME_NOREPLACE worked $(grep -c 'RENAME_NOREPLACE) = 0' "$t") times, refused (EINVAL) $(grep -c 'RENAME_NOREPLACE) = -1 EINVAL' "$t") times; claim names reserved by exclusive create $(grep -cE 'rs!", O_WRONLY\|O_CREAT\|O_EXCL.* = [0-9]' "$t") times; parts claimed by a rename onto the reserved name $(grep -cE ' rename\(.*\.rsp", ".*\.rs!"\) = 0' "$t") times; links $(grep -c ' link(' "$t")"
say "publishes (answerer through the mount): RENAME_NOREPLACE worked $(grep -c 'RENAME_NOREPLACE) = 0' "$a") times, refused $(grep -c 'RENAME_NOREPLACE) = -1 EINVAL' "$a") times; links refused $(grep -cE ' link\(.* = -1 (EPERM|EIO|EOPNOTSUPP)' "$a") times; part names reserved by exclusive create $(grep -cE 'rsp", O_WRONLY\|O_CREAT\|O_EXCL.* = [0-9]' "$a") times (the create said ENOENT $(grep -cE 'rsp", O_WRONLY\|O_CREAT\|O_EXCL.* = -1 ENOENT' "$a") times, EEXIST while the previous part was not yet claimed $(grep -cE 'rsp", O_WRONLY\|O_CREAT\|O_EXCL.* = -1 EEXIST' "$a") times); parts renamed into place $(grep -cE ' rename\(.*\.~", ".*\.rsp"\) = 0' "$a") times; mailboxes taken by a rename onto a reserved name $(grep -cE ' rename\(.*/PA", ".*\.rq!"\) = 0' "$a") times"
if grep -q 'DONE sent=3 ok=3 ' "$w/out/probe-req.txt" && ! grep -q 'RENAME_NOREPLACE) = 0' "$t" "$a" &&
   [ "$(grep -cE ' rename\(.*\.rsp", ".*\.rs!"\) = 0' "$t")" -ge 9 ]; then
  pass "claims and publishes by the reserved name"
else
  fail "ways on the mount (see above): $(tail -n 1 "$w/out/probe-req.txt")"
fi
clear_left

probe_dir "through the mount" "$share"

head -c 5000 /dev/urandom >"$w/files/three.bin"
run mount-requests-1part "$n" "$share" "$w/backing" 1
run mount-requests-3part "$n" "$share" "$w/backing" 3
run mount-answers-1part "$n" "$w/backing" "$share" 1
run mount-answers-3part "$nslow" "$w/backing" "$share" 3
run both-mount-1part "$n" "$share" "$share" 1
run both-mount-3part "$n" "$share" "$share" 3
fetches mount-fetches "$nfetch" "$share" "$w/backing"
fetches mount-serves "$nfetch" "$w/backing" "$share"

# With NETSHARE_SMB_WINE=<Windows build dir of scripts/test-windows.sh>: the
# DLL under Wine through the mount (drive Z:, by a link without the port's
# colon), against the Linux build on the backing directory, both ways, with
# the system calls Wine makes for the DLL's renames counted. Reported only.
if [ -n "${NETSHARE_SMB_WINE:-}" ]; then
  wb=$(cd "$NETSHARE_SMB_WINE" && pwd)
  ln -s "$share" "$w/share"
  winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
  export YXCOMM_WINEPREFIX=$wb/wine-prefix
  head -c 3000 /dev/urandom >"$w/backing/served.bin"
  for what in one three fetch; do
    for side in windows-requests windows-serves; do
      rm -f "$w/backing/stop.flag" "$w/backing/fetched.bin"
      if [ "$side" = windows-requests ]; then
        "$wb/linux/tests/peer/yxpeer" serve "$w/backing" SERVER "$w/backing/stop.flag" >"$w/out/lin.txt" 2>&1 &
        pids+=($!)
        WINEDEBUG=-all timeout 120 strace -f -o "$w/out/wine-$what-$side.txt" -e trace=renameat2,rename,link,unlink \
          "$repo/tests/windows/wine-run.sh" "$wb/build/tests/peer/yxpeer.exe" ask "$(winpath "$w/share")" CLIENT SERVER "$what" >"$w/out/win.txt" 2>&1
      else
        WINEDEBUG=-all strace -f -o "$w/out/wine-$what-$side.txt" -e trace=renameat2,rename,link,unlink \
          "$repo/tests/windows/wine-run.sh" "$wb/build/tests/peer/yxpeer.exe" serve "$(winpath "$w/share")" SERVER "$(winpath "$w/share/stop.flag")" >"$w/out/win.txt" 2>&1 &
        pids+=($!)
        sleep 3
        timeout 120 "$wb/linux/tests/peer/yxpeer" ask "$w/backing" CLIENT SERVER "$what" >"$w/out/lin.txt" 2>&1
      fi
      rc=$?
      echo stop >"$w/backing/stop.flag"
      wait_gone "${pids[-1]}" 100 || true
      end_pid "${pids[-1]}"
      t=$w/out/wine-$what-$side.txt
      say "wine $side $what: exit $rc; wine's renames: renameat2 $(grep -c 'renameat2(' "$t") ($(grep -cE 'renameat2\(.* = 0' "$t") done, $(grep -cE 'renameat2\(.*= -1 EINVAL' "$t") EINVAL), rename $(grep -cE ' rename\(' "$t") ($(grep -cE ' rename\(.* = 0' "$t") done, $(grep -cE ' rename\(.*= -1 EBUSY' "$t") EBUSY), link $(grep -cE ' link\(' "$t") ($(grep -cE ' link\(.*= -1 EPERM' "$t") EPERM); unlink EBUSY $(grep -cE 'unlink\(.*= -1 EBUSY' "$t")"
      rm -f "$w/backing/stop.flag" "$w/backing/fetched.bin"
      find "$w/backing" -mindepth 1 ! -name served.bin -delete
    done
  done
fi
finish
