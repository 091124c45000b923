// Host DIR TARGET TEXT: sends TEXT to socket TARGET in directory DIR and
// prints the answer. Exit status 0 when the whole answer arrived.
//
// Build it with the binding (bindings/dotnet/YxComm.cs, or the YxComm
// NuGet package, whose runtimes/ folders bring the native library):
//   csc Host.cs ..\..\bindings\dotnet\YxComm.cs      (.NET Framework, x86 for YXCOMM32.DLL)
//   mcs Host.cs ../../bindings/dotnet/YxComm.cs      (Mono)
using System;
using System.Text;
using System.Threading.Tasks;
using YxComm;

static class Host
{
    static int Main(string[] args)
    {
        if (args.Length != 3)
        {
            Console.Error.WriteLine("usage: Host DIR TARGET TEXT");
            return 2;
        }
        using (var comm = new Communicator("CommDir=" + args[0] + ";MessageScanTime=50;AsyncRequestTimeout=5000"))
        {
            // The request is a file written into DIR: Check tries a create, a
            // rename and a delete there before anything is sent.
            if (!comm.Check())
            {
                Console.Error.WriteLine(args[0] + " is missing or cannot be written");
                return 1;
            }
            comm.OpenSocket(1, "CSHOST");
            Task<Answer> answer = comm.RequestAsync(args[1], Encoding.UTF8.GetBytes(args[2]), 7);
            // A console program runs the library itself; a Windows Forms or
            // WPF program would await the task on its UI thread instead. The
            // library gives up after AsyncRequestTimeout: the task fails then.
            comm.RunUntil(() => answer.IsCompleted, 30000);
            if (answer.Status != TaskStatus.RanToCompletion)
            {
                Console.WriteLine("error: " + (answer.IsFaulted ? answer.Exception.InnerException.Message : "no answer"));
                return 1;
            }
            foreach (CommEvent part in answer.Result.Parts)
                Console.WriteLine("answer part: code {0}, {1} bytes: {2}", part.Code, part.Data.Length, part.Text);
            return 0;
        }
    }
}
