"""yxcomm: requests and answers between programs through a shared directory.

A ctypes layer over the C interface of yxcomm32 (include/yxcomm.h). The
library is loaded at run time: see load() for where it is looked for.

Every call, the callback included, belongs to the thread that created the
first live Communicator (WrongThread otherwise): on Linux the callback runs
only inside run_for()/run_until() and the library's own waits; on Windows
inside any message dispatch of that thread, which run_for() does as well.
Ctrl-C while the library runs comes out of the call as KeyboardInterrupt.
"""

import ctypes
import ctypes.util
import os
import signal
import sys
import threading
import time
from typing import (Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional,
                    Tuple, Union)
import contextlib

__all__ = [
    "CE_REQUEST", "CE_RESPONSE", "CE_ERROR", "CE_SLB", "CE_IDLE",
    "RC_FILE_FETCH", "RC_FILE_SEND",
    "YxCommError", "LibraryNotFound", "CallFailed", "CallbackFailed", "WrongThread",
    "Answer", "Event", "Library", "Communicator", "load",
]

__version__ = "1.0.0"

CE_REQUEST = 0
CE_RESPONSE = 1
CE_ERROR = 2
CE_SLB = 3
CE_IDLE = 4

RC_FILE_FETCH = 17
RC_FILE_SEND = 18

# The longest directory path the library takes, and the socket name.
MAX_PATH = 259
MAX_SOCKET_NAME = 6

_WINDOWS = sys.platform == "win32"
# 32-bit Windows is the one platform where the exports are stdcall and
# exported under their decorated names (_YxCommCreate@8).
_WIN32_X86 = _WINDOWS and ctypes.sizeof(ctypes.c_void_p) == 4

ENVIRONMENT_VARIABLE = "YXCOMM_LIBRARY"

# A path as the library takes it: text, bytes or a path object.
PathLike = Union[str, bytes, "os.PathLike[str]"]


class YxCommError(Exception):
    """Every error this package raises."""


class LibraryNotFound(YxCommError):
    """The library could not be loaded; `tried` lists (place, reason) pairs."""

    def __init__(self, tried: Iterable[Tuple[str, str]]) -> None:
        self.tried = list(tried)
        where = "; ".join("%s (%s)" % (place, why) for place, why in self.tried)
        super().__init__("the yxcomm32 library was not found: tried %s. Set %s to the "
                         "library's full path, or pass library=PATH"
                         % (where, ENVIRONMENT_VARIABLE))


class CallFailed(YxCommError):
    """A call of the library returned its failure value.

    `call` is the export's name and `cause` the reason in words, as far as
    it can be told from outside the library (which returns 0 alone).
    """

    def __init__(self, call: str, cause: str) -> None:
        self.call = call
        self.cause = cause
        super().__init__("%s failed: %s" % (call, cause))


class CallbackFailed(YxCommError):
    """The host's callback raised; the exception is the __cause__.

    An exception cannot travel through the library's C frames, so it is kept
    and raised here, from the run_for() or run_until() in which it happened.
    """


class WrongThread(YxCommError):
    """A call came from another thread than the one that owns the library.

    The library keeps one unlocked state per process, driven by the thread
    that created the first live Communicator; as sqlite3 does for its
    connections, a call from any other thread is refused before it reaches
    the library. Work of other threads is handed to the owner (a queue it
    empties between run_for() calls).
    """

    def __init__(self, owner: int, caller: int) -> None:
        self.owner = owner
        self.caller = caller
        super().__init__("yxcomm is used by thread %d; this call came from thread %d: "
                         "every call belongs to the thread that created the first live "
                         "Communicator" % (owner, caller))


class Answer(NamedTuple):
    """The whole answer of a blocking request: the first part's code and
    every part's body, joined."""

    code: int
    body: bytes


def _encode(text: Optional[PathLike]) -> Optional[bytes]:
    if text is None:
        return None
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    # The library passes paths to the ANSI functions on Windows; on Linux the
    # bytes go to the file system as they are.
    text = os.fspath(text)
    if isinstance(text, bytes):
        return text
    return text.encode("mbcs") if _WINDOWS else os.fsencode(text)


def _decode(raw: Optional[bytes]) -> Optional[str]:
    if raw is None:
        return None
    return raw.decode("mbcs", "replace") if _WINDOWS else os.fsdecode(raw)


class _CommEvent(ctypes.Structure):
    _fields_ = [
        ("socketId", ctypes.c_uint32),
        ("socketName", ctypes.c_char_p),
        ("requestId", ctypes.c_int32),
        ("dirName", ctypes.c_char_p),
        ("peerName", ctypes.c_char_p),
        ("code", ctypes.c_int32),
        ("data", ctypes.c_void_p),
        ("length", ctypes.c_int32),
        ("lastPart", ctypes.c_uint32),
    ]


if sys.platform == "win32":
    _FUNCTYPE = ctypes.WINFUNCTYPE if _WIN32_X86 else ctypes.CFUNCTYPE
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
_CALLBACK = _FUNCTYPE(None, ctypes.c_int32, ctypes.POINTER(_CommEvent))

_P = ctypes.c_void_p
_S = ctypes.c_char_p
_I = ctypes.c_int32
_U = ctypes.c_uint32
_SIGNATURES: Dict[str, Tuple[Any, List[Any]]] = {
    "YxCommCreate": (_P, [_I, _S]),
    "YxCommDestroy": (None, [_P]),
    "YxCommCheck": (_I, [_P]),
    "YxCommCreateSocket": (_I, [_P, _U, _S, _CALLBACK]),
    "YxCommSendRequest": (_I, [_P, _S, _S, _I, _U, _P, _I]),
    "YxCommSendRequestBlocking": (_I, [_P, _P, _S, _S, _I, _U, _P, _I, _P, _I,
                                       ctypes.POINTER(_I)]),
    "YxCommSendAnswerPart": (_I, [_P, _S, _S, _I, _U, _P, _I, _I]),
    "YxCommSendAnswer": (_I, [_P, _S, _S, _I, _U, _P, _I]),
    "YxCommIsRequestPending": (_I, [_P, _I]),
    "YxCommGetSocketName": (_I, [_P, _P, _I]),
    "YxCommIsInCallback": (_I, [_P]),
    "YxCommCancelAllRequests": (None, [_P, _S]),
    "YxCommCommDirCleanup": (None, [_P]),
    "YxCommAddCommDir": (_I, [_P, _S, _S]),
    "YxCommGetCommDir": (_I, [_P, _S, _P, _I]),
}
# The loop of the Linux library (include/yxcomm_host.h); Windows has none.
_HOST_SIGNATURES: Dict[str, Tuple[Any, List[Any]]] = {
    "YxHostRunFor": (_I, [_U]),
}


def _export_name(name: str, argtypes: List[Any]) -> str:
    # Every parameter takes 4 bytes on x86, so the decoration is 4 per one.
    return "_%s@%d" % (name, 4 * len(argtypes)) if _WIN32_X86 else name


def _system_names() -> List[str]:
    if _WINDOWS:
        return ["YXCOMM32.DLL" if _WIN32_X86 else "YXCOMM64.DLL"]
    names = ["libyxcomm32.so.1", "libyxcomm32.so"]
    found = ctypes.util.find_library("yxcomm32")
    if found and found not in names:
        names.insert(0, found)
    return names


# An export, called with the argument types of its C signature.
_Export = Callable[..., Any]


class Library:
    """The loaded library and its exports, with their C signatures set."""

    YxCommCreate: _Export
    YxCommDestroy: _Export
    YxCommCheck: _Export
    YxCommCreateSocket: _Export
    YxCommSendRequest: _Export
    YxCommSendRequestBlocking: _Export
    YxCommSendAnswerPart: _Export
    YxCommSendAnswer: _Export
    YxCommIsRequestPending: _Export
    YxCommGetSocketName: _Export
    YxCommIsInCallback: _Export
    YxCommCancelAllRequests: _Export
    YxCommCommDirCleanup: _Export
    YxCommAddCommDir: _Export
    YxCommGetCommDir: _Export
    YxHostRunFor: _Export  # Linux only

    def __init__(self, path: str) -> None:
        self._dll: ctypes.CDLL  # OSError when it cannot be loaded
        if sys.platform == "win32" and _WIN32_X86:
            self._dll = ctypes.WinDLL(path)
        else:
            self._dll = ctypes.CDLL(path)
        self.path = path
        signatures = dict(_SIGNATURES)
        if not _WINDOWS:
            signatures.update(_HOST_SIGNATURES)
        for name, (restype, argtypes) in signatures.items():
            try:
                function = getattr(self._dll, _export_name(name, argtypes))
            except AttributeError:
                raise LibraryNotFound([(path, "loaded, but it has no export %s"
                                        % _export_name(name, argtypes))])
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)


_loaded = {}  # type: Dict[str, Library]


def load(path: Optional[PathLike] = None) -> Library:
    """Loads the library, once per path, and returns it.

    Where it looks: `path` when given; else the file named by the environment
    variable YXCOMM_LIBRARY; else the system's search for libyxcomm32.so.1
    (Linux) or YXCOMM32.DLL / YXCOMM64.DLL (Windows, by the interpreter's
    width). A path given or named by the variable is the only place tried.
    Raises LibraryNotFound with every place tried and why it failed.
    """
    if path is not None:
        given = os.fsdecode(path)
        candidates = [("%s (given)" % given, given)]
    elif os.environ.get(ENVIRONMENT_VARIABLE):
        value = os.environ[ENVIRONMENT_VARIABLE]
        candidates = [("%s (%s)" % (value, ENVIRONMENT_VARIABLE), value)]
    else:
        candidates = [("%s (system search)" % name, name) for name in _system_names()]
    tried = []
    for place, candidate in candidates:
        if candidate in _loaded:
            return _loaded[candidate]
        try:
            library = Library(candidate)
        except OSError as error:
            tried.append((place, str(error) or "cannot be loaded"))
            continue
        _loaded[candidate] = library
        return library
    raise LibraryNotFound(tried)


class Event:
    """One event, copied out of the library's buffers (which live only until
    the callback returns), so it may be kept."""

    __slots__ = ("kind", "socket_id", "socket_name", "request_id", "dir_name",
                 "peer_name", "code", "data", "last_part")

    def __init__(self, kind: int, raw: _CommEvent) -> None:
        self.kind = kind
        self.socket_id = raw.socketId
        self.socket_name = _decode(raw.socketName) or ""
        self.request_id = raw.requestId
        self.dir_name = _decode(raw.dirName)  # None: the main directory
        self.peer_name = _decode(raw.peerName) or ""
        self.code = raw.code
        length = max(raw.length, 0)
        self.data = ctypes.string_at(raw.data, length) if raw.data and length else b""
        self.last_part = bool(raw.lastPart)

    @property
    def text(self) -> str:
        """The body as text, without the terminating zero that an error's
        length counts."""
        return _decode(self.data.split(b"\0", 1)[0] if self.kind == CE_ERROR else self.data) or ""

    def __repr__(self) -> str:
        return ("Event(kind=%d, request_id=%d, peer_name=%r, code=%d, %d bytes, last_part=%s)"
                % (self.kind, self.request_id, self.peer_name, self.code, len(self.data),
                   self.last_part))


# The library keeps one socket and one callback per process, whichever handle
# opened it, and may call it until the process ends or another socket
# replaces it: the ctypes thunk is kept here for that long, never with a
# handle that may be closed before.
_socket_callback = None  # type: Any

# The thread that drives the library, while a Communicator is open: its
# state is one per process and unlocked, so one thread owns it at a time.
_owner_lock = threading.Lock()
_owner = None  # type: Optional[int]
_live = 0

# The longest stretch the library runs without returning to Python: a
# Ctrl-C held during it comes out of run_for() at the latest then.
_SLICE_MS = 50

EventCallback = Callable[[Event], None]


class _HeldInterrupts:
    """SIGINT held while the library runs, raised once it has returned.

    Python runs a signal's handler at the next bytecode of the main thread;
    inside the library that is the ctypes callback, where a KeyboardInterrupt
    would be printed and dropped. While held, the handler only notes the
    signal; the host's own handler (Python's default raises
    KeyboardInterrupt) is called once the library's frames are gone.
    """

    def __init__(self) -> None:
        self._depth = 0
        self._previous = None  # type: Any
        self._held = None  # type: Optional[Tuple[int, Any]]

    @contextlib.contextmanager
    def __call__(self) -> Iterator[None]:
        if self._depth or threading.current_thread() is not threading.main_thread():
            # Nested, or off the main thread, where no signal handler runs.
            self._depth += 1
            try:
                yield
            finally:
                self._depth -= 1
            return
        previous = signal.getsignal(signal.SIGINT)
        if not callable(previous):  # ignored, or the system's default: nothing to hold
            yield
            return
        self._previous, self._held = previous, None
        signal.signal(signal.SIGINT, self._hold)
        self._depth = 1
        try:
            yield
            self.raise_held()
        finally:
            self._depth = 0
            signal.signal(signal.SIGINT, previous)
            self._held = None

    def _hold(self, signum: int, frame: Any) -> None:
        if self._held is None:
            self._held = (signum, frame)

    def raise_held(self) -> None:
        """Calls the host's handler for a SIGINT that came while held."""
        held, self._held = self._held, None
        if held is not None and self._previous is not None:
            self._previous(*held)


_interrupts = _HeldInterrupts()


class Communicator:
    """A communicator handle: `YxCommCreate` on construction, `YxCommDestroy`
    on close() or at the end of a `with` block.

    The library keeps its state once per process: two Communicators act on
    one socket, one directory table and one set of requests, and every call
    belongs to one thread: the one that created the first Communicator still
    open. A call from another thread raises WrongThread.
    """

    def __init__(self, config: str = "", library: Union[Library, PathLike, None] = None) -> None:
        global _owner, _live
        self._handle = None  # type: Optional[int]
        self.library = library if isinstance(library, Library) else load(library)
        caller = threading.get_ident()
        with _owner_lock:
            if _owner is not None and _owner != caller:
                raise WrongThread(_owner, caller)
            self._handle = self.library.YxCommCreate(0, _encode(config))
            if not self._handle:
                raise CallFailed("YxCommCreate", "no memory for the communicator")
            _owner = caller
            _live += 1
        self._callback_error = None  # type: Optional[BaseException]

    # ---------------------------------------------------------------- life
    def close(self) -> None:
        """YxCommDestroy, once; the last live handle's also stops the scan
        and frees the library for another thread."""
        global _owner, _live
        if self._handle:
            _check_thread()
            self.library.YxCommDestroy(self._handle)
            self._handle = None
            with _owner_lock:
                _live -= 1
                if _live == 0:
                    _owner = None

    def __enter__(self) -> "Communicator":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def handle(self) -> int:
        """The C handle; raises when closed or called from another thread."""
        if not self._handle:
            raise YxCommError("the communicator is closed")
        _check_thread()
        return self._handle

    # ---------------------------------------------------------------- directories
    def check(self) -> bool:
        """True when every directory passed create, rename and delete."""
        return self.library.YxCommCheck(self.handle) == 1

    def add_dir(self, name: str, path: PathLike) -> None:
        """Adds (or replaces) a named directory of the table."""
        handle = self.handle
        raw_name, raw_path = _encode(name), _encode(path)
        if not self.library.YxCommAddCommDir(handle, raw_name, raw_path):
            if len(raw_path or b"") > MAX_PATH:
                cause = "the path has more than %d characters" % MAX_PATH
            else:
                cause = "the directory table is full (16 entries) or the name does not fit"
            raise CallFailed("YxCommAddCommDir", cause)

    def get_dir(self, name: Optional[str] = None) -> str:
        """The path of a directory ("" for an unknown name; None: the main one)."""
        buffer = ctypes.create_string_buffer(MAX_PATH + 1)
        self.library.YxCommGetCommDir(self.handle, _encode(name), buffer, len(buffer))
        return _decode(buffer.value) or ""

    def cleanup(self) -> None:
        """YxCommCommDirCleanup: empties every directory but the spared names."""
        self.library.YxCommCommDirCleanup(self.handle)

    # ---------------------------------------------------------------- socket
    def open_socket(self, socket_id: int, name: str, callback: EventCallback) -> None:
        """Opens the process's socket; `callback(event)` gets every Event.

        The callback is kept alive as long as the library may call it. An
        exception it raises is raised again, as CallbackFailed, by the
        run_for() or run_until() in which it happened (KeyboardInterrupt and
        SystemExit as themselves).
        """
        global _socket_callback

        def deliver(kind: int, raw: Any) -> None:
            try:
                callback(Event(kind, raw.contents))
            except BaseException as error:  # noqa: B902 (nothing may cross C)
                if self._callback_error is None:
                    self._callback_error = error

        thunk = _CALLBACK(deliver)
        result = self.library.YxCommCreateSocket(self.handle, socket_id & 0xFFFF,
                                                 _encode(name), thunk)
        _socket_callback = thunk  # kept even on failure: the library holds it
        if not result:
            raise CallFailed("YxCommCreateSocket", "no scan timer could be made")

    @property
    def socket_name(self) -> str:
        buffer = ctypes.create_string_buffer(MAX_SOCKET_NAME + 2)
        self.library.YxCommGetSocketName(self.handle, buffer, len(buffer) - 1)
        return _decode(buffer.value) or ""

    @property
    def in_callback(self) -> bool:
        return self.library.YxCommIsInCallback(self.handle) == 1

    # ---------------------------------------------------------------- requests
    def _why_not_written(self, call: str, dir_name: Optional[str], file_name: str) -> CallFailed:
        path = self.get_dir(dir_name)
        if not path:
            what = "the main directory" if not dir_name else "directory %r" % dir_name
            return CallFailed(call, "%s has no path (not in the table or not configured)" % what)
        if len(_encode(path) or b"") + 1 + len(_encode(file_name) or b"") > MAX_PATH:
            return CallFailed(call, "%s%s%s would pass %d characters"
                              % (path, os.sep, file_name, MAX_PATH))
        if not os.path.isdir(path):
            return CallFailed(call, "the directory %s is missing or not reachable" % path)
        if not os.access(path, os.W_OK):
            return CallFailed(call, "the directory %s cannot be written" % path)
        return CallFailed(call, "the file could not be written in %s: a failed write, or "
                          "sending is off for the rest of the process after a network "
                          "failure (docs/host-guide.md)" % path)

    def send_request(self, peer: str, data: bytes = b"", kind: int = 0, mode: int = 0,
                     dir: Optional[str] = None) -> int:
        """Sends a request; returns its id. Raises CallFailed when no request
        file was written."""
        body = bytes(data)
        request_id = self.library.YxCommSendRequest(
            self.handle, _encode(dir), _encode(peer), mode, kind & 0xFFFF,
            body, len(body))
        if request_id == 0:
            raise self._why_not_written("YxCommSendRequest", dir, peer)
        return request_id

    def fetch(self, peer: str, remote: str, local: str, dir: Optional[str] = None) -> int:
        """Asks `peer` for the file `remote`: RC_FILE_FETCH, mode 0. The answer
        comes as CE_RESPONSE events (the first part's code is the status);
        `local` matters only to a blocking request."""
        raw_local = _encode(local) or b""
        if len(raw_local) >= 32:
            raise CallFailed("YxCommSendRequest", "the local name has 32 characters or more")
        return self.send_request(peer, (_encode(remote) or b"") + b"\0" + raw_local + b"\0",
                                 kind=RC_FILE_FETCH, mode=0, dir=dir)

    def request_blocking(self, peer: str, data: bytes = b"", kind: int = 0, mode: int = 0,
                         dir: Optional[str] = None, size: int = 65536,
                         parent_window: Optional[int] = None) -> Answer:
        """YxCommSendRequestBlocking: waits for the whole answer and returns
        it as Answer(code, body): the first part's code and every part's body
        joined (at most `size` bytes with the code's two)."""
        handle = self.handle
        body = bytes(data)
        buffer = ctypes.create_string_buffer(size + 1)
        got = ctypes.c_int32(0)
        with _interrupts():
            ok = self.library.YxCommSendRequestBlocking(
                handle, parent_window, _encode(dir), _encode(peer), mode, kind & 0xFFFF,
                body, len(body), buffer, size, ctypes.byref(got))
        if not ok:
            if got.value == 0:
                raise self._why_not_written("YxCommSendRequestBlocking", dir, peer)
            raise CallFailed("YxCommSendRequestBlocking",
                             "the user gave up after %d bytes" % got.value)
        raw = buffer.raw[:got.value]
        return Answer(int.from_bytes(raw[:2], "little"), raw[2:])

    def is_pending(self, request_id: int) -> bool:
        return self.library.YxCommIsRequestPending(self.handle, request_id) == 1

    def cancel_all(self, peer: str) -> None:
        """Forgets every request sent to `peer` and deletes its mailboxes."""
        self.library.YxCommCancelAllRequests(self.handle, _encode(peer))

    # ---------------------------------------------------------------- answers
    def send_answer_part(self, request_id: int, data: bytes, kind: int = 0, last: bool = False,
                         dir: Optional[str] = None) -> None:
        """One part of the answer to a CE_REQUEST; pass its request_id and
        dir_name back. Waits (dispatching) until the previous part is
        claimed. Raises CallFailed when the part was not written."""
        handle = self.handle
        body = bytes(data)
        with _interrupts():
            ok = self.library.YxCommSendAnswerPart(handle, _encode(dir), b"", request_id,
                                                   kind & 0xFFFF, body, len(body),
                                                   1 if last else 0)
        if not ok:
            raise CallFailed("YxCommSendAnswerPart",
                             "request %d is unknown, its previous part stayed unclaimed, "
                             "or the part could not be written in %s"
                             % (request_id, self.get_dir(dir) or "the directory"))

    def send_answer(self, request_id: int, data: bytes, kind: int = 0,
                    dir: Optional[str] = None) -> None:
        self.send_answer_part(request_id, data, kind, last=True, dir=dir)

    # ---------------------------------------------------------------- the loop
    def run_for(self, milliseconds: float) -> None:
        """Runs the library for that long on this thread: scans, events.
        Ctrl-C raises KeyboardInterrupt here, within a fraction of a second."""
        self.handle  # raises when closed or on another thread
        deadline = time.monotonic() + max(0, milliseconds) / 1000.0
        with _interrupts():
            while True:
                left = int((deadline - time.monotonic()) * 1000)
                self._run_slice(min(max(left, 0), _SLICE_MS))
                self._raise_callback_error()
                _interrupts.raise_held()
                if left <= _SLICE_MS:
                    return

    def run_until(self, done: Callable[[], bool], timeout: float, step: int = 20) -> bool:
        """Runs the library until done() is true or `timeout` seconds passed;
        returns done()."""
        deadline = time.monotonic() + timeout
        with _interrupts():
            while not done():
                left = deadline - time.monotonic()
                if left <= 0:
                    return bool(done())
                self.run_for(min(step, max(1, int(left * 1000))))
        return True

    def _run_slice(self, milliseconds: int) -> None:
        if sys.platform == "win32":
            _pump_messages(milliseconds)
        else:
            self.library.YxHostRunFor(milliseconds)

    def _raise_callback_error(self) -> None:
        error, self._callback_error = self._callback_error, None
        if isinstance(error, (KeyboardInterrupt, SystemExit)):
            raise error
        if error is not None:
            raise CallbackFailed("the callback raised %s: %s"
                                 % (type(error).__name__, error)) from error


def _check_thread() -> None:
    caller = threading.get_ident()
    owner = _owner
    if owner is not None and owner != caller:
        raise WrongThread(owner, caller)


if sys.platform == "win32":
    from ctypes import wintypes

    _user32 = ctypes.WinDLL("user32")
    _user32.PeekMessageA.argtypes = [ctypes.POINTER(wintypes.MSG), wintypes.HWND,
                                     wintypes.UINT, wintypes.UINT, wintypes.UINT]
    _user32.TranslateMessage.argtypes = [ctypes.POINTER(wintypes.MSG)]
    _user32.DispatchMessageA.argtypes = [ctypes.POINTER(wintypes.MSG)]
    _user32.MsgWaitForMultipleObjects.argtypes = [wintypes.DWORD, ctypes.c_void_p,
                                                  wintypes.BOOL, wintypes.DWORD,
                                                  wintypes.DWORD]
    _PM_REMOVE = 1
    _QS_ALLINPUT = 0x04FF

    def _pump_messages(milliseconds: int) -> None:
        # The scan timer is a thread timer: every message, window-less ones
        # included, must be dispatched.
        message = wintypes.MSG()
        deadline = time.monotonic() + milliseconds / 1000.0
        while True:
            while _user32.PeekMessageA(ctypes.byref(message), None, 0, 0, _PM_REMOVE):
                _user32.TranslateMessage(ctypes.byref(message))
                _user32.DispatchMessageA(ctypes.byref(message))
            left = int((deadline - time.monotonic()) * 1000)
            if left <= 0:
                return
            _user32.MsgWaitForMultipleObjects(0, None, False, left, _QS_ALLINPUT)
