#!/usr/bin/env python3
"""Lines up the timelines of bench/timeline.cpp (one file per process of a
run) by exchange and prints where a round trip's time went, as medians.

  python3 bench/timeline.py DIR [--skip N]

The answerer is the process that publishes responses (a rename to *.rsp);
the requester the one that renames a file over the answerer's mailbox. For
each request sent (the requester's rename over the mailbox), in order:

  send      the requester's open of its temporary file to its rename
  to take   the rename to the answerer's take-in (its rename of the mailbox
            to a private name, or the floor's open of it)
  woken     of which: the rename to the answerer's last wakeup before it
  take      the take-in to the removal of the file taken in
  to publish  that removal to the rename of the response into place
  to claim  the publish to the requester's claim of the response
  woken     of which: the publish to the requester's last wakeup before it
  deliver   the claim to the removal of the claimed file
  total     the open of the request's temporary file to that removal
  to next send  that removal to the open of the next request's temporary
            file, where one follows within a millisecond (a closed loop)

and, per exchange, how often each side woke from a sleep in that time.
"""
import glob
import os
import statistics
import sys


def load(path):
    notes = []
    with open(path) as f:
        for line in f:
            ns, call, result, name, to = line.split()
            notes.append((int(ns), call, int(result), name, to))
    return notes


def is_response(name):
    return name.endswith(".rsp")


def is_claim(name):
    return name.endswith(".rs!")


def first(notes, start, test):
    for i in range(start, len(notes)):
        if test(notes[i]):
            return i
    return None


def index_after(notes, ns):
    lo, hi = 0, len(notes)
    while lo < hi:
        mid = (lo + hi) // 2
        if notes[mid][0] <= ns:
            lo = mid + 1
        else:
            hi = mid
    return lo


def last_wake(notes, lo_ns, hi_ns):
    best = None
    for n in notes[index_after(notes, lo_ns):]:
        if n[0] >= hi_ns:
            break
        if n[1] == "wait" and n[2] > 0:
            best = n[0]
    return best


def wakes(notes, lo_ns, hi_ns):
    count = 0
    for n in notes[index_after(notes, lo_ns):]:
        if n[0] >= hi_ns:
            break
        if n[1] == "wait" and n[2] > 0:
            count += 1
    return count


def main():
    args = sys.argv[1:]
    skip = 0
    if "--skip" in args:
        i = args.index("--skip")
        skip = int(args[i + 1])
        del args[i:i + 2]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    files = {p: load(p) for p in glob.glob(os.path.join(args[0], "*.txt"))}
    answerer = requester = None
    mailbox = None
    for p, notes in files.items():
        if any(n[1] == "rename" and n[2] == 0 and is_response(n[4]) for n in notes):
            answerer = p
    if answerer is None:
        sys.exit("timeline: no process published a response")
    # The answerer's take-in: the name it renames away (or opens) most often.
    counts = {}
    for n in files[answerer]:
        if n[1] == "rename" and n[2] == 0 and not is_response(n[4]):
            counts[n[3]] = counts.get(n[3], 0) + 1
    if counts:
        mailbox = max(counts, key=counts.get)
        take = lambda n: n[1] == "rename" and n[2] == 0 and n[3] == mailbox
    else:
        for n in files[answerer]:
            if n[1] == "open" and n[2] >= 0 and not n[3].endswith(".tmp"):
                counts[n[3]] = counts.get(n[3], 0) + 1
        mailbox = max(counts, key=counts.get)
        take = lambda n: n[1] == "open" and n[2] >= 0 and n[3] == mailbox
    for p, notes in files.items():
        if p != answerer and any(n[1] == "rename" and n[2] == 0 and n[4] == mailbox for n in notes):
            requester = p
    if requester is None:
        sys.exit("timeline: no process sent to %s" % mailbox)
    a, r = files[answerer], files[requester]
    rows = []
    for i, n in enumerate(r):
        if not (n[1] == "rename" and n[2] == 0 and n[4] == mailbox):
            continue
        t_send = n[0]
        opened = [m[0] for m in r[max(0, i - 8):i] if m[1] == "open" and m[2] >= 0 and m[3] == n[3]]
        t_open = opened[-1] if opened else t_send
        ia = first(a, index_after(a, t_send), take)
        if ia is None:
            continue
        t_take = a[ia][0]
        iu = first(a, ia, lambda m: m[1] == "unlink")
        ip = first(a, ia, lambda m: m[1] == "rename" and m[2] == 0 and is_response(m[4]))
        if iu is None or ip is None:
            continue
        t_took, t_pub, response = a[iu][0], a[ip][0], a[ip][4]
        ic = first(r, index_after(r, t_pub),
                   lambda m: m[1] == "rename" and m[2] == 0 and m[3] == response and is_claim(m[4]))
        if ic is None:
            continue
        t_claim, claim = r[ic][0], r[ic][4]
        idn = first(r, ic, lambda m: m[1] == "unlink" and m[3] == claim)
        if idn is None:
            continue
        t_done = r[idn][0]
        # The next request's temporary file, when it follows within a
        # millisecond (a closed loop): what the requester spends between.
        inext = first(r, idn, lambda m: m[1] == "open" and m[2] >= 0 and m[3] not in (claim, mailbox))
        t_next = r[inext][0] if inext is not None and r[inext][0] - t_done < 1000000 else None
        wa = last_wake(a, t_send, t_take)
        wr = last_wake(r, t_pub, t_claim)
        rows.append({
            "send": t_send - t_open,
            "to take": t_take - t_send,
            "  woken (answerer)": (wa - t_send) if wa else 0,
            "  woken to take": (t_take - wa) if wa else t_take - t_send,
            "take": t_took - t_take,
            "to publish": t_pub - t_took,
            "to claim": t_claim - t_pub,
            "  woken (requester)": (wr - t_pub) if wr else 0,
            "  woken to claim": (t_claim - wr) if wr else t_claim - t_pub,
            "deliver": t_done - t_claim,
            "total": t_done - t_open,
            "to next send": (t_next - t_done) if t_next else 0,
            "answerer wakes": wakes(a, t_open, t_pub),
            "requester wakes": wakes(r, t_send, t_done),
        })
    rows = rows[skip:]
    if not rows:
        sys.exit("timeline: no whole exchange found")
    print("%d exchanges (mailbox %s)" % (len(rows), mailbox))
    print("%-22s %10s %10s" % ("segment", "median us", "mean us"))
    for key in rows[0]:
        values = [row[key] for row in rows]
        scale = 1 if key.endswith("wakes") else 1000.0
        print("%-22s %10.1f %10.1f" % (key, statistics.median(values) / scale,
                                       statistics.mean(values) / scale))


if __name__ == "__main__":
    main()
