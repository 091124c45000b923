"""Exchanges with `yxcomm serve` through the ctypes layer.

Run by tests/bindings/with-server.sh, which starts the server and sets
YXCOMM_LIBRARY, YXCOMM_TEST_DIR, YXCOMM_TEST_FILES and YXCOMM_TEST_YXCOMM.
The library keeps one socket per process, so one Communicator serves every
test here; what must not share it (a send that turns sending off) runs in a
child process.
"""

import os
import selectors
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import yxcomm

DIR = os.environ.get("YXCOMM_TEST_DIR", "")
FILES = os.environ.get("YXCOMM_TEST_FILES", "")
YXCOMM = os.environ.get("YXCOMM_TEST_YXCOMM", "")
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)


class Recorder:
    def __init__(self):
        self.events = []
        self.on_request = None

    def __call__(self, event):
        if event.kind == yxcomm.CE_REQUEST and self.on_request:
            self.on_request(event)
        if event.kind != yxcomm.CE_IDLE:
            self.events.append(event)

    def answer_to(self, request_id):
        return [e for e in self.events
                if e.request_id == request_id and e.kind in (yxcomm.CE_RESPONSE, yxcomm.CE_ERROR)]


@pytest.fixture(scope="module")
def comm():
    assert DIR, "YXCOMM_TEST_DIR is not set: run through tests/bindings/with-server.sh"
    recorder = Recorder()
    # The library's own lookup: YXCOMM_LIBRARY, which the runner sets.
    with yxcomm.Communicator("CommDir=%s;MessageScanTime=20;AsyncRequestTimeout=8000;"
                             "BlockingMessageScanTime=20;BlockingRequestTimeout=8000;"
                             "FirstRequestId=%d" % (DIR, 1000 + os.getpid() % 100000)) as c:
        assert c.check(), "the probe failed in " + DIR
        c.open_socket(5, "PYTEST", recorder)
        c.recorder = recorder
        yield c


def exchange(comm, send):
    comm.recorder.events.clear()
    request_id = send()
    assert comm.run_until(lambda: not comm.is_pending(request_id), timeout=20), \
        "no final part for request %d" % request_id
    parts = comm.recorder.answer_to(request_id)
    assert parts and all(p.kind == yxcomm.CE_RESPONSE for p in parts), parts
    assert [p.last_part for p in parts] == [False] * (len(parts) - 1) + [True]
    return parts


def test_one_part_echo(comm):
    parts = exchange(comm, lambda: comm.send_request("SERVER", b"hello from python", kind=7))
    assert [(p.code, p.data, p.peer_name) for p in parts] == [(7, b"hello from python", "SERVER")]
    assert parts[0].socket_id == 5 and parts[0].socket_name == "PYTEST"
    assert parts[0].dir_name is None


def test_multi_part_echo_comes_whole_and_in_order(comm):
    body = bytes(range(256)) * 10  # 2560 bytes: parts of 1000, 1000, 560
    parts = exchange(comm, lambda: comm.send_request("SERVER", body, kind=300))
    assert [len(p.data) for p in parts] == [1000, 1000, 560]
    assert b"".join(p.data for p in parts) == body
    assert {p.code for p in parts} == {300}


def test_fetch_brings_the_file(comm):
    parts = exchange(comm, lambda: comm.fetch("SERVER", "sample.bin", "local.bin"))
    assert parts[0].code == 0, parts[0].text
    # Every later part starts with two status bytes, zero while content follows.
    assert all(p.data[:2] == b"\0\0" for p in parts[1:])
    content = parts[0].data + b"".join(p.data[2:] for p in parts[1:])
    with open(os.path.join(FILES, "sample.bin"), "rb") as f:
        assert content == f.read()
    assert len(parts) > 1


def test_fetch_of_a_missing_file_ends_with_its_status(comm):
    parts = exchange(comm, lambda: comm.fetch("SERVER", "no-such-file", "x"))
    assert len(parts) == 1
    assert parts[0].code == 3 and "no such file" in parts[0].text


def test_answering_a_request_part_by_part(comm):
    # yxcomm itself asks, this socket answers in two parts.
    def answer(event):
        comm.send_answer_part(event.request_id, b"first,", kind=9, dir=event.dir_name)
        comm.send_answer_part(event.request_id, b"second:" + event.data, kind=9, last=True,
                              dir=event.dir_name)

    comm.recorder.on_request = answer
    try:
        child = subprocess.Popen([YXCOMM, "request", DIR, "PYTEST", "--kind", "4", "--data",
                                  "ping", "--scan", "20", "--timeout", "8000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert comm.run_until(lambda: child.poll() is not None, timeout=20), "yxcomm request hangs"
    finally:
        comm.recorder.on_request = None
        if child.poll() is None:
            child.kill()
        out = child.communicate()[0].decode()
    assert child.returncode == 0, out
    requests = [e for e in comm.recorder.events if e.kind == yxcomm.CE_REQUEST]
    assert [(e.code, e.data) for e in requests] == [(4, b"ping")]
    assert "first," in out and "second:ping" in out, out


def test_an_exception_in_the_callback_reaches_the_loop(comm):
    def fail(event):
        raise ValueError("host bug")

    comm.recorder.on_request = fail
    try:
        child = subprocess.Popen([YXCOMM, "request", DIR, "PYTEST", "--data", "x", "--scan",
                                  "20", "--timeout", "500"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with pytest.raises(yxcomm.CallbackFailed) as raised:
            comm.run_until(lambda: False, timeout=20)
        assert isinstance(raised.value.__cause__, ValueError)
        assert "host bug" in str(raised.value)
    finally:
        comm.recorder.on_request = None
        child.wait(timeout=20)


@pytest.mark.parametrize("body,kind", [(b"blocking hello", 7), (bytes(range(256)) * 10, 300)],
                         ids=["one part", "three parts"])
def test_a_blocking_request_gives_code_and_body(comm, body, kind):
    answer = comm.request_blocking("SERVER", body, kind=kind)
    code, data = answer  # a pair, as well as named fields
    assert (code, data) == (kind, body)
    assert (answer.code, answer.body) == (kind, body)


def test_a_call_from_another_thread_is_refused(comm):
    calls = {
        "send_request": lambda: comm.send_request("SERVER", b"x", kind=7),
        "run_for": lambda: comm.run_for(10),
        "is_pending": lambda: comm.is_pending(1),
        "get_dir": lambda: comm.get_dir(),
        "close": comm.close,
        "a second Communicator": lambda: yxcomm.Communicator("CommDir=" + DIR),
    }
    outcome = {}

    def worker():
        for name, call in calls.items():
            try:
                call()
                outcome[name] = "ran"
            except yxcomm.WrongThread as error:
                outcome[name] = (error.owner, error.caller)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join(timeout=30)
    assert not thread.is_alive()
    expected = (threading.get_ident(), thread.ident)
    assert outcome == {name: expected for name in calls}
    assert comm.get_dir() == DIR  # still open and usable here


def run_script(script, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)] + list(args),
                          capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))


def test_the_library_passes_to_another_thread_once_every_communicator_closed(tmp_path):
    out = run_script("""
        import sys, threading, yxcomm
        config = "CommDir=" + sys.argv[1]
        yxcomm.Communicator(config).close()
        box = []
        def worker():
            box.append(yxcomm.Communicator(config))
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        try:
            box[0].get_dir()
        except yxcomm.WrongThread:
            print("refused on the first thread")
    """, str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "refused on the first thread\n"


def read_line(stream, deadline):
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    try:
        while time.monotonic() < deadline:
            if selector.select(timeout=max(0.0, deadline - time.monotonic())):
                return stream.readline()
        return ""
    finally:
        selector.close()


@pytest.mark.parametrize("call", ["c.run_for(60000)", "c.run_until(lambda: False, timeout=60)"])
def test_ctrl_c_comes_out_of_the_loop_as_keyboard_interrupt(tmp_path, call):
    # Idle events call the callback every 20 ms: the signal comes while the
    # library runs it, or waits between scans.
    script = textwrap.dedent("""
        import signal, sys, yxcomm
        def on_event(event):
            if event.kind == yxcomm.CE_IDLE and not on_event.said:
                on_event.said = True
                print("running", flush=True)
        on_event.said = False
        with yxcomm.Communicator("CommDir=%%s;MessageScanTime=20" %% sys.argv[1]) as c:
            c.open_socket(3, "CTRLC", on_event)
            try:
                %s
            except KeyboardInterrupt:
                same = signal.getsignal(signal.SIGINT) is signal.default_int_handler
                print("KeyboardInterrupt; handler restored:", same, flush=True)
                sys.exit(3)
            print("the call ran to its end", flush=True)
    """) % call
    child = subprocess.Popen([sys.executable, "-c", script, str(tmp_path)], text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    try:
        assert read_line(child.stdout, time.monotonic() + 30) == "running\n"
        child.send_signal(signal.SIGINT)
        # Well before the call's own end (60 s).
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert (child.returncode, out) == (3, "KeyboardInterrupt; handler restored: True\n"), err
    assert "Exception ignored" not in err, err


def test_the_package_is_typed():
    # The hints are checked as a user's type checker reads them.
    for platform in ("linux", "win32"):
        out = subprocess.run([sys.executable, "-m", "mypy", "--platform", platform,
                              "--disallow-untyped-defs", "--disallow-incomplete-defs",
                              "--check-untyped-defs", "--no-incremental", "--cache-dir",
                              os.devnull, os.path.join(PACKAGE_ROOT, "yxcomm")],
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, platform + ": " + out.stdout + out.stderr
    assert os.path.isfile(os.path.join(PACKAGE_ROOT, "yxcomm", "py.typed"))


def test_the_api_reference_names_every_public_name():
    with open(os.path.join(PACKAGE_ROOT, "API.md"), encoding="utf-8") as f:
        reference = f.read()
    members = [n for n in dir(yxcomm.Communicator) if not n.startswith("_")]
    names = list(yxcomm.__all__) + members + list(yxcomm.Event.__slots__) + ["text"]
    missing = [n for n in names if "`%s" % n not in reference]
    assert not missing, "API.md does not name " + ", ".join(missing)


def test_directories_and_names(comm):
    assert comm.get_dir() == DIR
    assert comm.get_dir("NOSUCH") == ""
    assert comm.socket_name == "PYTEST"
    assert not comm.in_callback
    with pytest.raises(yxcomm.CallFailed) as raised:
        comm.add_dir("LONG", "/" + "x" * 300)
    assert "259" in raised.value.cause


def test_a_send_into_a_missing_directory_says_why(tmp_path):
    # A child process: the failed send turns sending off for its process.
    script = textwrap.dedent("""
        import sys, yxcomm
        with yxcomm.Communicator("CommDir=" + sys.argv[1]) as c:
            try:
                c.send_request("SERVER", b"x", kind=7)
            except yxcomm.CallFailed as e:
                print(e.call, "|", e.cause)
    """)
    missing = str(tmp_path / "gone")
    out = subprocess.run([sys.executable, "-c", script, missing], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("YxCommSendRequest | the directory %s is missing" % missing), \
        out.stdout


def test_a_missing_library_names_where_it_looked(tmp_path, monkeypatch):
    missing = str(tmp_path / "libyxcomm32.so.1")
    with pytest.raises(yxcomm.LibraryNotFound) as raised:
        yxcomm.load(missing)
    assert missing + " (given)" in str(raised.value)
    assert "Set YXCOMM_LIBRARY to the library's full path" in str(raised.value)

    monkeypatch.setenv(yxcomm.ENVIRONMENT_VARIABLE, missing)
    with pytest.raises(yxcomm.LibraryNotFound) as raised:
        yxcomm.Communicator("")
    assert missing + " (YXCOMM_LIBRARY)" in str(raised.value)

    monkeypatch.delenv(yxcomm.ENVIRONMENT_VARIABLE)
    monkeypatch.setenv("LD_LIBRARY_PATH", str(tmp_path))
    found = yxcomm._system_names()
    assert "libyxcomm32.so.1" in found


def test_pip_installs_the_package_offline_from_the_sources_and_their_sdist(tmp_path):
    # A venv of its own, without the system's site packages: neither
    # setuptools nor wheel, and no index. The package builds itself.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    # The installed copy, not the sources this suite imports.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # A copy, so the build leaves nothing in the sources.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_ROOT, str(source), ignore=shutil.ignore_patterns("tests", "__pycache__"))
    sdist_dir = tmp_path / "sdist"
    sdist_dir.mkdir()
    made = subprocess.run([python, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                           "import yxcomm_build; print(yxcomm_build.build_sdist(sys.argv[2]))",
                           str(source / "_build"), str(sdist_dir)],
                          capture_output=True, text=True, timeout=60, env=env)
    assert made.returncode == 0, made.stderr
    for what in (str(source), str(sdist_dir / made.stdout.strip())):
        pip = subprocess.run([python, "-m", "pip", "install", "--force-reinstall", "--no-index",
                              "--no-cache-dir", "--quiet", what],
                             capture_output=True, text=True, timeout=180, env=env)
        assert pip.returncode == 0, what + ": " + pip.stdout + pip.stderr
        shown = subprocess.run([python, "-c", "import os, yxcomm; print(yxcomm.__file__, "
                                "yxcomm.__version__, yxcomm.load().path, os.path.isfile("
                                "os.path.join(os.path.dirname(yxcomm.__file__), 'py.typed')))"],
                               capture_output=True, text=True, timeout=60, cwd=str(tmp_path),
                               env=env)
        assert shown.returncode == 0, shown.stderr
        where, version, library, typed = shown.stdout.split()
        assert where.startswith(str(venv)) and version == yxcomm.__version__
        assert library == os.environ["YXCOMM_LIBRARY"] and typed == "True"
