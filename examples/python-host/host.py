"""host.py DIR TARGET TEXT: sends TEXT to socket TARGET in directory DIR and
prints the answer. Exit status 0 when the whole answer arrived.

Needs the yxcomm package (pip install the wheel in bindings/python) and the
library where it finds it (beside the interpreter, on PATH or
LD_LIBRARY_PATH, or named by YXCOMM_LIBRARY).
"""
import sys

import yxcomm


def main(argv):
    if len(argv) != 4:
        print(__doc__.splitlines()[0], file=sys.stderr)
        return 2
    directory, target, text = argv[1:]
    outcome = []

    def on_event(event):
        # `event` is a copy: it may be kept.
        if event.kind == yxcomm.CE_RESPONSE:
            print("answer part: code %d, %d bytes: %s" % (event.code, len(event.data), event.text))
            if event.last_part:
                outcome.append(0)
        elif event.kind == yxcomm.CE_ERROR:
            print("error: " + event.text)
            outcome.append(1)

    config = "CommDir=%s;MessageScanTime=50;AsyncRequestTimeout=5000" % directory
    with yxcomm.Communicator(config) as comm:
        # The request is a file written into DIR: check() tries a create, a
        # rename and a delete there before anything is sent.
        if not comm.check():
            print("%s is missing or cannot be written" % directory, file=sys.stderr)
            return 1
        comm.open_socket(1, "PYHOST", on_event)
        comm.send_request(target, text.encode(), kind=7)
        # The library gives up after AsyncRequestTimeout with a CE_ERROR,
        # which ends the wait; Ctrl-C ends it too (KeyboardInterrupt).
        comm.run_until(lambda: bool(outcome), timeout=30)
    return outcome[0] if outcome else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
