// Exchanges with `yxcomm serve` through the .NET binding. Run by
// tests/bindings/with-server.sh, which starts the server and sets
// YXCOMM_LIBRARY, YXCOMM_TEST_DIR, YXCOMM_TEST_FILES and YXCOMM_TEST_YXCOMM.
// Prints a line per case; the exit status is the number of failed cases.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;
using YxComm;

static class YxCommTests
{
    static readonly string Dir = Environment.GetEnvironmentVariable("YXCOMM_TEST_DIR");
    static readonly string Files = Environment.GetEnvironmentVariable("YXCOMM_TEST_FILES");
    static readonly string Yxcomm = Environment.GetEnvironmentVariable("YXCOMM_TEST_YXCOMM");
    static readonly List<CommEvent> events = new List<CommEvent>();
    static Action<CommEvent> onRequest;

    class Failure : Exception
    {
        public Failure(string m) : base(m) { }
    }

    static void Expect(bool ok, string what)
    {
        if (!ok) throw new Failure(what);
    }

    static List<CommEvent> Exchange(Communicator comm, Func<int> send)
    {
        events.Clear();
        int id = send();
        Expect(comm.RunUntil(() => !comm.IsPending(id), 20000), "no final part for request " + id);
        var parts = events.Where(e => e.RequestId == id && e.Kind != EventKind.Request).ToList();
        Expect(parts.Count > 0 && parts.All(p => p.Kind == EventKind.Response),
               "not only responses: " + string.Join(", ", parts.Select(p => p.Kind + " " + p.Text)));
        for (int i = 0; i < parts.Count; i++)
            Expect(parts[i].LastPart == (i == parts.Count - 1), "lastPart of part " + i);
        return parts;
    }

    static void OnePart(Communicator comm)
    {
        var parts = Exchange(comm, () => comm.SendRequest("SERVER", Encoding.ASCII.GetBytes("hello from C#"), 7));
        Expect(parts.Count == 1, parts.Count + " parts");
        Expect(parts[0].Code == 7 && parts[0].Text == "hello from C#", "answer " + parts[0].Code + " " + parts[0].Text);
        Expect(parts[0].PeerName == "SERVER" && parts[0].SocketName == "CSTEST" && parts[0].SocketId == 3,
               "names " + parts[0].PeerName + " " + parts[0].SocketName + " " + parts[0].SocketId);
        Expect(parts[0].DirName == null, "the main directory comes as null");
    }

    static void MultiPart(Communicator comm)
    {
        var body = new byte[2560];
        for (int i = 0; i < body.Length; i++) body[i] = (byte)i;
        var parts = Exchange(comm, () => comm.SendRequest("SERVER", body, 300));
        Expect(string.Join(",", parts.Select(p => p.Data.Length)) == "1000,1000,560",
               "part sizes " + string.Join(",", parts.Select(p => p.Data.Length)));
        Expect(parts.SelectMany(p => p.Data).SequenceEqual(body), "the body came back changed");
        Expect(parts.All(p => p.Code == 300), "codes");
    }

    static void Fetch(Communicator comm)
    {
        var parts = Exchange(comm, () => comm.Fetch("SERVER", "sample.bin", "local.bin"));
        Expect(parts[0].Code == 0, "status " + parts[0].Code + ": " + parts[0].Text);
        Expect(parts.Count > 1, "one part only");
        var content = new List<byte>(parts[0].Data);
        foreach (var p in parts.Skip(1))
        {
            Expect(p.Data[0] == 0 && p.Data[1] == 0, "a later part's status bytes");
            content.AddRange(p.Data.Skip(2));
        }
        Expect(content.SequenceEqual(File.ReadAllBytes(Path.Combine(Files, "sample.bin"))), "the content differs");
    }

    static void FetchMissing(Communicator comm)
    {
        var parts = Exchange(comm, () => comm.Fetch("SERVER", "no-such-file", "x"));
        Expect(parts.Count == 1 && parts[0].Code == 3 && parts[0].Text.Contains("no such file"),
               "answer " + parts[0].Code + " " + parts[0].Text);
    }

    static void Answering(Communicator comm)
    {
        events.Clear();
        onRequest = e =>
        {
            comm.SendAnswerPart(e.RequestId, Encoding.ASCII.GetBytes("first,"), 9, false, e.DirName);
            comm.SendAnswerPart(e.RequestId, Encoding.ASCII.GetBytes("second:" + e.Text), 9, true, e.DirName);
        };
        var start = new ProcessStartInfo(Yxcomm, "request \"" + Dir + "\" CSTEST --kind 4 --data ping --scan 20 --timeout 8000")
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        string output;
        using (var child = Process.Start(start))
        {
            var read = child.StandardOutput.ReadToEndAsync();
            try
            {
                Expect(comm.RunUntil(() => child.HasExited, 20000), "yxcomm request hangs");
            }
            finally
            {
                onRequest = null;
                if (!child.HasExited) child.Kill();
                child.WaitForExit();
            }
            output = read.Result;
            Expect(child.ExitCode == 0, "yxcomm request: exit " + child.ExitCode + ": " + output);
        }
        var requests = events.Where(e => e.Kind == EventKind.Request).ToList();
        Expect(requests.Count == 1 && requests[0].Code == 4 && requests[0].Text == "ping", "the request event");
        Expect(output.Contains("first,") && output.Contains("second:ping"), "yxcomm got: " + output);
    }

    static byte[] Counting(int n)
    {
        var body = new byte[n];
        for (int i = 0; i < n; i++) body[i] = (byte)i;
        return body;
    }

    // The two whole-answer forms: one part and three parts (of 1000 bytes).
    static void WholeAnswers(Communicator comm)
    {
        foreach (int length in new[] { 13, 2560 })
        {
            byte[] body = Counting(length);
            Answer blocking = comm.RequestBlocking("SERVER", body, 300 + length);
            Expect(blocking.Code == 300 + length && blocking.Body.SequenceEqual(body),
                   "blocking: code " + blocking.Code + ", " + blocking.Body.Length + " bytes");
            var task = comm.RequestAsync("SERVER", body, 400 + length);
            Expect(comm.RunUntil(() => task.IsCompleted, 20000), "the task never completed");
            Answer answer = task.Result;
            Expect(answer.Code == 400 + length && answer.Body.SequenceEqual(body),
                   "async: code " + answer.Code + ", " + answer.Body.Length + " bytes");
            Expect(answer.Parts.Count == (length + 999) / 1000 && answer.Parts.Last().LastPart, "async: the parts");
        }
    }

    // Nobody answers: the request's error event fails the task; a request
    // the library forgets ends as cancelled.
    static void AsyncFailures(Communicator comm)
    {
        var silent = comm.RequestAsync("NOBODY", Counting(3), 5);
        Expect(comm.RunUntil(() => silent.IsCompleted, 20000), "no error within the request timeout");
        Expect(silent.IsFaulted && silent.Exception.InnerException is RequestFailedException,
               "the task: " + silent.Status);
        var forgotten = comm.RequestAsync("NOBODY", Counting(3), 5);
        comm.CancelAll("NOBODY");
        Expect(forgotten.IsCanceled, "after CancelAll: " + forgotten.Status);
    }

    static void Names(Communicator comm)
    {
        Expect(comm.GetDir(null) == Dir, "main directory " + comm.GetDir(null));
        Expect(comm.GetDir("NOSUCH") == "", "an unknown directory");
        Expect(comm.SocketName == "CSTEST", "socket name " + comm.SocketName);
        Expect(!comm.InCallback, "in a callback");
        Expect(Native.ExportName("YxCommCreate", 2) == "YxCommCreate", "the plain name on this platform");
    }

    static void MissingLibrary(Communicator comm)
    {
        string missing = Path.Combine(Path.GetTempPath(), "no-such-dir", "libyxcomm32.so.1");
        try
        {
            Native.Load(missing);
            throw new Failure("loaded " + missing);
        }
        catch (LibraryNotFoundException e)
        {
            Expect(e.Message.Contains(missing + " (given)") &&
                   e.Message.Contains("Set YXCOMM_LIBRARY to the library's full path"), "the message: " + e.Message);
        }
    }

    static int Main()
    {
        if (string.IsNullOrEmpty(Dir))
        {
            Console.WriteLine("YXCOMM_TEST_DIR is not set: run through tests/bindings/with-server.sh");
            return 1;
        }
        Communicator comm;
        try
        {
            comm = new Communicator("CommDir=" + Dir + ";MessageScanTime=20;AsyncRequestTimeout=3000;" +
                                    "BlockingMessageScanTime=20;BlockingRequestTimeout=8000;FirstRequestId=" +
                                    (2000 + Process.GetCurrentProcess().Id % 100000));
        }
        catch (LibraryNotFoundException e)
        {
            Console.WriteLine("FAILED: " + e.Message);
            return 1;
        }
        int failed = 0;
        using (comm)
        {
            if (!comm.Check())
            {
                Console.WriteLine("FAILED: the probe failed in " + Dir);
                return 1;
            }
            comm.EventReceived += (sender, e) =>
            {
                if (e.Kind == EventKind.Request && onRequest != null) onRequest(e);
                if (e.Kind != EventKind.Idle) events.Add(e);
            };
            comm.OpenSocket(3, "CSTEST");
            var cases = new List<KeyValuePair<string, Action<Communicator>>>
            {
                new KeyValuePair<string, Action<Communicator>>("a one-part echo", OnePart),
                new KeyValuePair<string, Action<Communicator>>("a multi-part echo, whole and in order", MultiPart),
                new KeyValuePair<string, Action<Communicator>>("a fetch brings the file", Fetch),
                new KeyValuePair<string, Action<Communicator>>("a fetch of a missing file ends with its status", FetchMissing),
                new KeyValuePair<string, Action<Communicator>>("answering a request part by part", Answering),
                new KeyValuePair<string, Action<Communicator>>("whole answers: blocking and as a task", WholeAnswers),
                new KeyValuePair<string, Action<Communicator>>("a task fails on the error event, ends on CancelAll", AsyncFailures),
                new KeyValuePair<string, Action<Communicator>>("directories and names", Names),
                new KeyValuePair<string, Action<Communicator>>("a missing library names where it looked", MissingLibrary),
            };
            foreach (var c in cases)
            {
                try
                {
                    c.Value(comm);
                    Console.WriteLine("ok     " + c.Key);
                }
                catch (Exception e)
                {
                    Console.WriteLine("FAILED " + c.Key + ": " + e);
                    failed++;
                }
            }
        }
        Console.WriteLine(failed == 0 ? "all passed" : failed + " failed");
        return failed;
    }
}
