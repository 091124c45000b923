// yxcomm32 for .NET: the C interface of include/yxcomm.h through platform
// invoke, and a small wrapper (Communicator) over it.
//
// One source serves YXCOMM32.DLL, YXCOMM64.DLL and libyxcomm32.so. The
// library is loaded at run time (LoadLibrary or dlopen) and every export is
// bound by GetProcAddress or dlsym to a delegate type declared with
// CallingConvention.Winapi: stdcall on 32-bit Windows, the platform's one
// convention elsewhere. The name asked for is chosen by the process's
// width when the library is loaded: on 32-bit Windows the decorated name
// (_YxCommCreate@8, "@" and 4 bytes per parameter), elsewhere the plain
// one. A fixed [DllImport] EntryPoint could name only one of the two.
//
// Every call, the event handler included, belongs to the thread that opened
// the socket; the handler runs inside RunFor/RunUntil (and, on Windows,
// inside any message dispatch of that thread).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading.Tasks;

namespace YxComm
{
    public enum EventKind
    {
        Request = 0,
        Response = 1,
        Error = 2,
        Slb = 3,
        Idle = 4,
    }

    public static class RequestKinds
    {
        public const int FileFetch = 17;
        public const int FileSend = 18;
    }

    /// <summary>Every error of this binding.</summary>
    public class YxCommException : Exception
    {
        public YxCommException(string message) : base(message) { }
        public YxCommException(string message, Exception inner) : base(message, inner) { }
    }

    /// <summary>The library could not be loaded; Tried lists each place and why.</summary>
    public sealed class LibraryNotFoundException : YxCommException
    {
        public readonly IList<string> Tried;

        public LibraryNotFoundException(IList<string> tried)
            : base("the yxcomm32 library was not found: tried " + string.Join("; ", tried) +
                   ". Set " + Native.EnvironmentVariable + " to the library's full path, or pass the path")
        {
            Tried = tried;
        }
    }

    /// <summary>A call returned its failure value; Cause says why as far as
    /// it can be told from outside the library.</summary>
    public sealed class CallFailedException : YxCommException
    {
        public readonly string Call;
        public readonly string Cause;

        public CallFailedException(string call, string cause) : base(call + " failed: " + cause)
        {
            Call = call;
            Cause = cause;
        }
    }

    /// <summary>A request answered with an error event (a timeout, an
    /// unknown peer's silence): Text is the event's text.</summary>
    public sealed class RequestFailedException : YxCommException
    {
        public readonly int RequestId;
        public readonly string Text;

        public RequestFailedException(int requestId, string text)
            : base("request " + requestId + " failed: " + text)
        {
            RequestId = requestId;
            Text = text;
        }
    }

    /// <summary>A whole answer: the first part's code and every part's
    /// body, joined; Parts holds the events as they came.</summary>
    public sealed class Answer
    {
        public readonly int Code;
        public readonly byte[] Body;
        public readonly IList<CommEvent> Parts;

        public Answer(int code, byte[] body, IList<CommEvent> parts)
        {
            Code = code;
            Body = body;
            Parts = parts;
        }

        /// <summary>The body as text.</summary>
        public string Text { get { return Native.Ansi.GetString(Body); } }
    }

    /// <summary>One event, copied out of the library's buffers (which live
    /// only until the callback returns), so it may be kept.</summary>
    public sealed class CommEvent : EventArgs
    {
        public EventKind Kind;
        public uint SocketId;
        public string SocketName;
        public int RequestId;
        /// <summary>null: the main directory.</summary>
        public string DirName;
        public string PeerName;
        public int Code;
        public byte[] Data;
        public bool LastPart;

        /// <summary>The body as text, without the zero that an error's length counts.</summary>
        public string Text
        {
            get
            {
                int n = Data.Length;
                if (Kind == EventKind.Error && n > 0 && Data[n - 1] == 0) n--;
                return Native.Ansi.GetString(Data, 0, n);
            }
        }
    }

    /// <summary>The exports, bound at run time to the loaded library.</summary>
    public sealed class Native
    {
        [StructLayout(LayoutKind.Sequential)]
        public struct Event
        {
            public uint SocketId;
            public IntPtr SocketName;
            public int RequestId;
            public IntPtr DirName;
            public IntPtr PeerName;
            public int Code;
            public IntPtr Data;
            public int Length;
            public uint LastPart;
        }

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate void CommEventCallback(int kind, IntPtr commEvent);

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate IntPtr CreateFn(int reserved, byte[] config);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate void HandleFn(IntPtr comm);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int HandleIntFn(IntPtr comm);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int CreateSocketFn(IntPtr comm, uint socketId, byte[] socketName,
                                           CommEventCallback callback);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int SendRequestFn(IntPtr comm, byte[] dirName, byte[] peerName, int mode,
                                          uint kind, byte[] data, int length);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int SendRequestBlockingFn(IntPtr comm, IntPtr parentWindow, byte[] dirName,
                                                  byte[] peerName, int mode, uint kind, byte[] data,
                                                  int length, byte[] responseBuffer, int responseSize,
                                                  out int responseLength);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int SendAnswerPartFn(IntPtr comm, byte[] dirName, byte[] peerName,
                                             int requestId, uint kind, byte[] data, int length,
                                             int lastPart);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int SendAnswerFn(IntPtr comm, byte[] dirName, byte[] peerName, int requestId,
                                         uint kind, byte[] data, int length);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int HandleIdFn(IntPtr comm, int requestId);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int GetSocketNameFn(IntPtr comm, byte[] buffer, int size);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate void HandleTextFn(IntPtr comm, byte[] text);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int AddCommDirFn(IntPtr comm, byte[] dirName, byte[] dirPath);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int GetCommDirFn(IntPtr comm, byte[] dirName, byte[] buffer, int size);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        public delegate int RunForFn(uint milliseconds);

        public readonly string Path;
        public readonly CreateFn YxCommCreate;
        public readonly HandleFn YxCommDestroy;
        public readonly HandleIntFn YxCommCheck;
        public readonly CreateSocketFn YxCommCreateSocket;
        public readonly SendRequestFn YxCommSendRequest;
        public readonly SendRequestBlockingFn YxCommSendRequestBlocking;
        public readonly SendAnswerPartFn YxCommSendAnswerPart;
        public readonly SendAnswerFn YxCommSendAnswer;
        public readonly HandleIdFn YxCommIsRequestPending;
        public readonly GetSocketNameFn YxCommGetSocketName;
        public readonly HandleIntFn YxCommIsInCallback;
        public readonly HandleTextFn YxCommCancelAllRequests;
        public readonly HandleFn YxCommCommDirCleanup;
        public readonly AddCommDirFn YxCommAddCommDir;
        public readonly GetCommDirFn YxCommGetCommDir;
        /// <summary>The Linux library's loop (yxcomm_host.h); null on Windows.</summary>
        public readonly RunForFn YxHostRunFor;

        public const string EnvironmentVariable = "YXCOMM_LIBRARY";
        public static readonly bool IsWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        /// <summary>The one platform with stdcall exports under decorated names.</summary>
        public static readonly bool IsWin32X86 = IsWindows && IntPtr.Size == 4;
        public static readonly Encoding Ansi = IsWindows ? Encoding.Default : Encoding.UTF8;

        /// <summary>The export's name in this process: _Name@bytes on 32-bit
        /// Windows (every parameter takes 4 bytes there), Name elsewhere.</summary>
        public static string ExportName(string name, int parameters)
        {
            return IsWin32X86 ? "_" + name + "@" + (4 * parameters) : name;
        }

        static readonly Dictionary<string, Native> loaded = new Dictionary<string, Native>();

        /// <summary>Loads the library, once per path. Where it looks: the path
        /// given; else the file named by YXCOMM_LIBRARY; else the NuGet
        /// package's runtimes/&lt;rid&gt;/native/ and the program's folder;
        /// else the system's search for YXCOMM32.DLL or YXCOMM64.DLL (by the
        /// process's width) or libyxcomm32.so.1. A path given or named by the variable is the
        /// only place tried. Throws LibraryNotFoundException with every place
        /// tried and why.</summary>
        public static Native Load(string path)
        {
            var candidates = new List<KeyValuePair<string, string>>();
            string fromEnvironment = Environment.GetEnvironmentVariable(EnvironmentVariable);
            if (path != null)
                candidates.Add(new KeyValuePair<string, string>(path, path + " (given)"));
            else if (!string.IsNullOrEmpty(fromEnvironment))
                candidates.Add(new KeyValuePair<string, string>(
                    fromEnvironment, fromEnvironment + " (" + EnvironmentVariable + ")"));
            else
            {
                // Where the NuGet package puts it (runtimes/<rid>/native/,
                // kept under the program's folder or copied into it), then
                // the system's search.
                string packaged = IsWindows ? (IsWin32X86 ? "YXCOMM32.DLL" : "YXCOMM64.DLL") : "libyxcomm32.so";
                string rid = IsWindows ? (IsWin32X86 ? "win-x86" : "win-x64") : "linux-x64";
                foreach (string folder in ProgramFolders())
                {
                    string beside = System.IO.Path.Combine(folder, packaged);
                    string nested = System.IO.Path.Combine(folder, "runtimes", rid, "native", packaged);
                    if (File.Exists(nested)) candidates.Add(new KeyValuePair<string, string>(nested, nested + " (package)"));
                    if (File.Exists(beside)) candidates.Add(new KeyValuePair<string, string>(beside, beside + " (beside the program)"));
                }
                foreach (string name in IsWindows ? new[] { packaged } : new[] { "libyxcomm32.so.1", "libyxcomm32.so" })
                    candidates.Add(new KeyValuePair<string, string>(name, name + " (system search)"));
            }

            var tried = new List<string>();
            lock (loaded)
            {
                foreach (var c in candidates)
                {
                    Native found;
                    if (loaded.TryGetValue(c.Key, out found)) return found;
                    string why;
                    IntPtr module = Loader.Open(c.Key, out why);
                    if (module == IntPtr.Zero)
                    {
                        tried.Add(c.Value + ": " + why);
                        continue;
                    }
                    found = new Native(c.Key, module);
                    loaded[c.Key] = found;
                    return found;
                }
            }
            throw new LibraryNotFoundException(tried);
        }

        // The program's folder and YxComm.dll's (the same one, most often).
        static IEnumerable<string> ProgramFolders()
        {
            string baseDir = AppDomain.CurrentDomain.BaseDirectory;
            if (!string.IsNullOrEmpty(baseDir)) yield return baseDir;
            string assembly = typeof(Native).Assembly.Location;
            if (!string.IsNullOrEmpty(assembly)) yield return System.IO.Path.GetDirectoryName(assembly);
        }

        Native(string path, IntPtr module)
        {
            Path = path;
            YxCommCreate = Bind<CreateFn>(module, "YxCommCreate", 2);
            YxCommDestroy = Bind<HandleFn>(module, "YxCommDestroy", 1);
            YxCommCheck = Bind<HandleIntFn>(module, "YxCommCheck", 1);
            YxCommCreateSocket = Bind<CreateSocketFn>(module, "YxCommCreateSocket", 4);
            YxCommSendRequest = Bind<SendRequestFn>(module, "YxCommSendRequest", 7);
            YxCommSendRequestBlocking = Bind<SendRequestBlockingFn>(module, "YxCommSendRequestBlocking", 11);
            YxCommSendAnswerPart = Bind<SendAnswerPartFn>(module, "YxCommSendAnswerPart", 8);
            YxCommSendAnswer = Bind<SendAnswerFn>(module, "YxCommSendAnswer", 7);
            YxCommIsRequestPending = Bind<HandleIdFn>(module, "YxCommIsRequestPending", 2);
            YxCommGetSocketName = Bind<GetSocketNameFn>(module, "YxCommGetSocketName", 3);
            YxCommIsInCallback = Bind<HandleIntFn>(module, "YxCommIsInCallback", 1);
            YxCommCancelAllRequests = Bind<HandleTextFn>(module, "YxCommCancelAllRequests", 2);
            YxCommCommDirCleanup = Bind<HandleFn>(module, "YxCommCommDirCleanup", 1);
            YxCommAddCommDir = Bind<AddCommDirFn>(module, "YxCommAddCommDir", 3);
            YxCommGetCommDir = Bind<GetCommDirFn>(module, "YxCommGetCommDir", 4);
            if (!IsWindows) YxHostRunFor = Bind<RunForFn>(module, "YxHostRunFor", 1);
        }

        T Bind<T>(IntPtr module, string name, int parameters) where T : class
        {
            string export = ExportName(name, parameters);
            IntPtr address = Loader.Symbol(module, export);
            if (address == IntPtr.Zero)
                throw new LibraryNotFoundException(new[] { Path + ": loaded, but it has no export " + export });
            return Marshal.GetDelegateForFunctionPointer(address, typeof(T)) as T;
        }

        /// <summary>The text as the library takes it: 8-bit, zero-terminated; null stays null.</summary>
        public static byte[] Text(string s)
        {
            if (s == null) return null;
            byte[] raw = Ansi.GetBytes(s);
            Array.Resize(ref raw, raw.Length + 1);
            return raw;
        }

        public static string FromText(IntPtr p)
        {
            if (p == IntPtr.Zero) return null;
            int n = 0;
            while (Marshal.ReadByte(p, n) != 0) n++;
            byte[] raw = new byte[n];
            Marshal.Copy(p, raw, 0, n);
            return Ansi.GetString(raw);
        }

        public static string FromText(byte[] buffer)
        {
            int n = Array.IndexOf(buffer, (byte)0);
            return Ansi.GetString(buffer, 0, n < 0 ? buffer.Length : n);
        }
    }

    static class Loader
    {
        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode)]
        static extern IntPtr LoadLibraryW(string path);
        [DllImport("kernel32", CharSet = CharSet.Ansi, ExactSpelling = true)]
        static extern IntPtr GetProcAddress(IntPtr module, string name);
        [DllImport("libdl.so.2")]
        static extern IntPtr dlopen(string path, int flags);
        [DllImport("libdl.so.2")]
        static extern IntPtr dlsym(IntPtr module, string name);
        [DllImport("libdl.so.2")]
        static extern IntPtr dlerror();

        const int RTLD_NOW = 2;

        public static IntPtr Open(string path, out string why)
        {
            why = null;
            if (Native.IsWindows)
            {
                IntPtr module = LoadLibraryW(path);
                if (module == IntPtr.Zero)
                    why = new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error()).Message;
                return module;
            }
            IntPtr handle = dlopen(path, RTLD_NOW);
            if (handle == IntPtr.Zero) why = Native.FromText(dlerror()) ?? "cannot be loaded";
            return handle;
        }

        public static IntPtr Symbol(IntPtr module, string name)
        {
            return Native.IsWindows ? GetProcAddress(module, name) : dlsym(module, name);
        }
    }

    /// <summary>A communicator handle: YxCommCreate when made, YxCommDestroy
    /// at Dispose. The library keeps its state once per process: two
    /// Communicators act on one socket, one table and one set of requests.</summary>
    public sealed class Communicator : IDisposable
    {
        public const int MaxPath = 259;

        public readonly Native Library;
        IntPtr handle;
        Exception handlerError;

        // The requests of RequestAsync still waiting for their final part.
        sealed class Awaited
        {
            public readonly List<CommEvent> Parts = new List<CommEvent>();
            public readonly TaskCompletionSource<Answer> Done =
                new TaskCompletionSource<Answer>(TaskCreationOptions.RunContinuationsAsynchronously);
        }
        readonly Dictionary<int, Awaited> awaited = new Dictionary<int, Awaited>();

        // The library holds one callback per process, whichever handle opened
        // the socket, and may call it until another socket replaces it or the
        // process ends: the delegate stays reachable here for that long, or
        // the collector would free the thunk under the library.
#pragma warning disable 414  // written to be kept, never read
        static Native.CommEventCallback socketCallback;
#pragma warning restore 414

        /// <summary>Every event of the socket this Communicator opened.</summary>
        public event EventHandler<CommEvent> EventReceived;

        public Communicator(string config, string libraryPath = null)
        {
            Library = Native.Load(libraryPath);
            handle = Library.YxCommCreate(0, Native.Text(config ?? ""));
            if (handle == IntPtr.Zero) throw new CallFailedException("YxCommCreate", "no memory for the communicator");
        }

        public void Dispose()
        {
            if (handle != IntPtr.Zero)
            {
                Library.YxCommDestroy(handle);
                handle = IntPtr.Zero;
                CancelAwaited(true);
            }
        }

        IntPtr Handle
        {
            get
            {
                if (handle == IntPtr.Zero) throw new ObjectDisposedException("Communicator");
                return handle;
            }
        }

        /// <summary>True when every directory passed create, rename and delete.</summary>
        public bool Check() { return Library.YxCommCheck(Handle) == 1; }

        public void AddDir(string name, string path)
        {
            if (Library.YxCommAddCommDir(Handle, Native.Text(name), Native.Text(path)) == 0)
                throw new CallFailedException("YxCommAddCommDir", Native.Ansi.GetByteCount(path) > MaxPath
                    ? "the path has more than " + MaxPath + " characters"
                    : "the directory table is full (16 entries) or the name does not fit");
        }

        /// <summary>The path of a directory: null names the main one; "" for an unknown name.</summary>
        public string GetDir(string name)
        {
            var buffer = new byte[MaxPath + 1];
            Library.YxCommGetCommDir(Handle, Native.Text(name), buffer, buffer.Length);
            return Native.FromText(buffer);
        }

        public void Cleanup() { Library.YxCommCommDirCleanup(Handle); }

        /// <summary>Opens the process's socket; its events go to EventReceived.
        /// An exception a handler throws is thrown again, wrapped, by the
        /// RunFor or RunUntil in which it happened.</summary>
        public void OpenSocket(ushort socketId, string name)
        {
            Native.CommEventCallback callback = Deliver;
            int ok = Library.YxCommCreateSocket(Handle, socketId, Native.Text(name), callback);
            socketCallback = callback;  // kept even on failure: the library holds it
            if (ok == 0) throw new CallFailedException("YxCommCreateSocket", "no scan timer could be made");
        }

        void Deliver(int kind, IntPtr raw)
        {
            try
            {
                var e = (Native.Event)Marshal.PtrToStructure(raw, typeof(Native.Event));
                var copy = new CommEvent
                {
                    Kind = (EventKind)kind,
                    SocketId = e.SocketId,
                    SocketName = Native.FromText(e.SocketName) ?? "",
                    RequestId = e.RequestId,
                    DirName = Native.FromText(e.DirName),
                    PeerName = Native.FromText(e.PeerName) ?? "",
                    Code = e.Code,
                    Data = new byte[Math.Max(e.Length, 0)],
                    LastPart = e.LastPart != 0,
                };
                if (copy.Data.Length > 0 && e.Data != IntPtr.Zero) Marshal.Copy(e.Data, copy.Data, 0, copy.Data.Length);
                Collect(copy);
                var handlers = EventReceived;
                if (handlers != null) handlers(this, copy);
            }
            catch (Exception error)
            {
                // Nothing may unwind through the library's frames.
                if (handlerError == null) handlerError = error;
            }
        }

        public string SocketName
        {
            get
            {
                var buffer = new byte[8];
                Library.YxCommGetSocketName(Handle, buffer, 7);
                return Native.FromText(buffer);
            }
        }

        public bool InCallback { get { return Library.YxCommIsInCallback(Handle) == 1; } }

        CallFailedException WhyNotWritten(string call, string dir, string fileName)
        {
            string path = GetDir(dir);
            if (path.Length == 0)
                return new CallFailedException(call, (string.IsNullOrEmpty(dir) ? "the main directory" : "directory " + dir)
                                               + " has no path (not in the table or not configured)");
            if (Native.Ansi.GetByteCount(path) + 1 + Native.Ansi.GetByteCount(fileName) > MaxPath)
                return new CallFailedException(call, "the file's path would pass " + MaxPath + " characters");
            if (!Directory.Exists(path))
                return new CallFailedException(call, "the directory " + path + " is missing or not reachable");
            return new CallFailedException(call, "the file could not be written in " + path +
                ": a failed write, or sending is off for the rest of the process after a network failure");
        }

        /// <summary>Sends a request; returns its id.</summary>
        public int SendRequest(string peer, byte[] data, int kind, int mode = 0, string dir = null)
        {
            data = data ?? new byte[0];
            int id = Library.YxCommSendRequest(Handle, Native.Text(dir), Native.Text(peer), mode,
                                               (uint)kind & 0xFFFF, data, data.Length);
            if (id == 0) throw WhyNotWritten("YxCommSendRequest", dir, peer);
            return id;
        }

        /// <summary>Asks peer for the file remote (RC_FILE_FETCH, mode 0); the
        /// answer comes as Response events, the first part's Code the status.</summary>
        public int Fetch(string peer, string remote, string local, string dir = null)
        {
            byte[] r = Native.Text(remote), l = Native.Text(local);
            if (l.Length > 32) throw new CallFailedException("YxCommSendRequest", "the local name has 32 characters or more");
            var body = new byte[r.Length + l.Length];
            r.CopyTo(body, 0);
            l.CopyTo(body, r.Length);
            return SendRequest(peer, body, RequestKinds.FileFetch, 0, dir);
        }

        /// <summary>The whole answer of a blocking request: the first part's
        /// code and every part's body, joined (at most size bytes with the
        /// code's two). Needs BlockingRequestTimeout in the configuration.</summary>
        public Answer RequestBlocking(string peer, byte[] data, int kind, int mode = 0, string dir = null,
                                      int size = 65536)
        {
            data = data ?? new byte[0];
            var buffer = new byte[size + 1];
            int got;
            int ok = Library.YxCommSendRequestBlocking(Handle, IntPtr.Zero, Native.Text(dir), Native.Text(peer),
                                                       mode, (uint)kind & 0xFFFF, data, data.Length, buffer, size,
                                                       out got);
            if (ok == 0)
            {
                if (got == 0) throw WhyNotWritten("YxCommSendRequestBlocking", dir, peer);
                throw new CallFailedException("YxCommSendRequestBlocking", "the user gave up after " + got + " bytes");
            }
            int code = got >= 2 ? buffer[0] | (buffer[1] << 8) : 0;
            var body = new byte[Math.Max(got - 2, 0)];
            Array.Copy(buffer, Math.Min(got, 2), body, 0, body.Length);
            return new Answer(code, body, new CommEvent[0]);
        }

        /// <summary>Sends a request and returns a task that completes with
        /// the whole answer when its final part arrives, or fails with
        /// RequestFailedException on an error event (AsyncRequestTimeout
        /// passed). The parts come while the library runs: in RunFor or
        /// RunUntil (RunUntil(() => task.IsCompleted, ...) in a console
        /// program) or a Windows program's message loop. Continuations run
        /// asynchronously, never inside the library's callback; make every
        /// further call from the socket's thread (a GUI thread's await does).</summary>
        public Task<Answer> RequestAsync(string peer, byte[] data, int kind, int mode = 0, string dir = null)
        {
            int id = SendRequest(peer, data, kind, mode, dir);
            var waiting = new Awaited();
            awaited[id] = waiting;
            return waiting.Done.Task;
        }

        void Collect(CommEvent e)
        {
            Awaited waiting;
            if ((e.Kind != EventKind.Response && e.Kind != EventKind.Error) ||
                !awaited.TryGetValue(e.RequestId, out waiting))
                return;
            if (e.Kind == EventKind.Error)
            {
                awaited.Remove(e.RequestId);
                waiting.Done.TrySetException(new RequestFailedException(e.RequestId, e.Text));
                return;
            }
            waiting.Parts.Add(e);
            if (!e.LastPart) return;
            awaited.Remove(e.RequestId);
            var body = new List<byte>();
            foreach (var part in waiting.Parts) body.AddRange(part.Data);
            waiting.Done.TrySetResult(new Answer(waiting.Parts[0].Code, body.ToArray(), waiting.Parts));
        }

        // Requests the library forgot (every one when closed): their tasks
        // end as cancelled.
        void CancelAwaited(bool all)
        {
            var gone = new List<int>();
            foreach (var pair in awaited)
                if (all || Library.YxCommIsRequestPending(handle, pair.Key) != 1) gone.Add(pair.Key);
            foreach (int id in gone)
            {
                awaited[id].Done.TrySetCanceled();
                awaited.Remove(id);
            }
        }

        public bool IsPending(int requestId) { return Library.YxCommIsRequestPending(Handle, requestId) == 1; }

        /// <summary>Forgets every request sent to peer (the tasks of
        /// RequestAsync end as cancelled) and deletes its mailboxes.</summary>
        public void CancelAll(string peer)
        {
            Library.YxCommCancelAllRequests(Handle, Native.Text(peer));
            CancelAwaited(false);
        }

        /// <summary>One part of the answer to a Request event; pass its
        /// RequestId and DirName back.</summary>
        public void SendAnswerPart(int requestId, byte[] data, int kind, bool last, string dir = null)
        {
            data = data ?? new byte[0];
            if (Library.YxCommSendAnswerPart(Handle, Native.Text(dir), Native.Text(""), requestId,
                                             (uint)kind & 0xFFFF, data, data.Length, last ? 1 : 0) == 0)
                throw new CallFailedException("YxCommSendAnswerPart", "request " + requestId +
                    " is unknown, its previous part stayed unclaimed, or the part could not be written");
        }

        public void SendAnswer(int requestId, byte[] data, int kind, string dir = null)
        {
            SendAnswerPart(requestId, data, kind, true, dir);
        }

        /// <summary>Runs the library for that long on this thread.</summary>
        public void RunFor(int milliseconds)
        {
            if (Handle == IntPtr.Zero) return;
            if (Native.IsWindows) MessagePump.Run(milliseconds);
            else Library.YxHostRunFor((uint)Math.Max(0, milliseconds));
            Exception error = handlerError;
            handlerError = null;
            if (error != null) throw new YxCommException("an event handler threw: " + error.Message, error);
        }

        /// <summary>Runs the library until done() or the timeout; returns done().</summary>
        public bool RunUntil(Func<bool> done, int timeoutMs)
        {
            var clock = Stopwatch.StartNew();
            while (!done())
            {
                long left = timeoutMs - clock.ElapsedMilliseconds;
                if (left <= 0) return done();
                RunFor((int)Math.Min(20, left));
            }
            return true;
        }
    }

    static class MessagePump
    {
        [StructLayout(LayoutKind.Sequential)]
        struct Msg
        {
            public IntPtr Hwnd;
            public uint Message;
            public IntPtr WParam;
            public IntPtr LParam;
            public uint Time;
            public int X, Y;
        }

        [DllImport("user32")]
        static extern int PeekMessageA(out Msg msg, IntPtr hwnd, uint min, uint max, uint remove);
        [DllImport("user32")]
        static extern int TranslateMessage(ref Msg msg);
        [DllImport("user32")]
        static extern IntPtr DispatchMessageA(ref Msg msg);
        [DllImport("user32")]
        static extern uint MsgWaitForMultipleObjects(uint count, IntPtr handles, int waitAll, uint ms, uint mask);

        // The scan timer is a thread timer: every message, window-less ones
        // included, must be dispatched.
        public static void Run(int milliseconds)
        {
            var clock = Stopwatch.StartNew();
            Msg msg;
            while (true)
            {
                while (PeekMessageA(out msg, IntPtr.Zero, 0, 0, 1) != 0)
                {
                    TranslateMessage(ref msg);
                    DispatchMessageA(ref msg);
                }
                long left = milliseconds - clock.ElapsedMilliseconds;
                if (left <= 0) return;
                MsgWaitForMultipleObjects(0, IntPtr.Zero, 0, (uint)left, 0x04FF);
            }
        }
    }
}
