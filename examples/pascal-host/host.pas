{ host DIR TARGET TEXT: sends TEXT to socket TARGET in directory DIR and
  prints the answer. Exit status 0 when the whole answer arrived.

  Build it with the unit of bindings/pascal:
    fpc -Fu../../bindings/pascal host.pas            (Windows; Linux: add -Fl<lib dir>)
  and run it where the system loader finds YXCOMM32.DLL, YXCOMM64.DLL or
  libyxcomm32.so.1. }
program host;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  {$IFDEF MSWINDOWS}Windows,{$ENDIF} SysUtils, yxcomm32;

var
  Comm: YXCOMM;
  Outcome: Integer = -1;  { -1 while waiting, then the exit status }

{ event and everything it points to live only until this returns. }
procedure OnEvent(kind: Int32; event: PCommEvent);
  {$IF DEFINED(MSWINDOWS) AND NOT DEFINED(WIN64)}stdcall{$ELSE}cdecl{$IFEND};
var
  body: AnsiString;
begin
  if kind = CE_RESPONSE then
  begin
    SetLength(body, event^.length);
    if event^.length > 0 then Move(event^.data^, body[1], event^.length);
    WriteLn('answer part: code ', event^.code, ', ', event^.length, ' bytes: ', body);
    if event^.lastPart <> 0 then Outcome := 0;
  end
  else if kind = CE_ERROR then
  begin
    WriteLn('error: ', PAnsiChar(event^.data));
    Outcome := 1;
  end;
end;

{ Runs the library until the answer or the error came: on Linux its own
  loop, on Windows the thread's message loop (the scan timer's messages). }
procedure RunUntilDone;
{$IFDEF MSWINDOWS}
var
  msg: TMsg;
begin
  while Outcome < 0 do
  begin
    if PeekMessage(msg, 0, 0, 0, PM_REMOVE) then
    begin
      TranslateMessage(msg);
      DispatchMessage(msg);
    end
    else
      MsgWaitForMultipleObjects(0, nil, False, 100, QS_ALLINPUT);
  end;
end;
{$ELSE}
begin
  while Outcome < 0 do YxHostRunFor(100);
end;
{$ENDIF}

var
  dir, target, text: AnsiString;
begin
  if ParamCount <> 3 then
  begin
    WriteLn(ErrOutput, 'usage: host DIR TARGET TEXT');
    Halt(2);
  end;
  dir := ParamStr(1);
  target := ParamStr(2);
  text := ParamStr(3);
  Comm := YxCommCreate(0, PAnsiChar('CommDir=' + dir + ';MessageScanTime=50;AsyncRequestTimeout=5000'));
  if Comm = nil then
  begin
    WriteLn(ErrOutput, 'cannot create the communicator');
    Halt(1);
  end;
  { The request is a file written into DIR: YxCommCheck tries a create, a
    rename and a delete there before anything is sent. }
  if YxCommCheck(Comm) = 0 then
  begin
    WriteLn(ErrOutput, dir, ' is missing or cannot be written');
    YxCommDestroy(Comm);
    Halt(1);
  end;
  if (YxCommCreateSocket(Comm, 1, 'PASHST', OnEvent) = 0) or
     (YxCommSendRequest(Comm, nil, PAnsiChar(target), 0, 7, PAnsiChar(text), Length(text)) = 0) then
  begin
    WriteLn(ErrOutput, 'cannot open the socket or write the request into ', dir);
    YxCommDestroy(Comm);
    Halt(1);
  end;
  { The library gives up after AsyncRequestTimeout with a CE_ERROR. }
  RunUntilDone;
  YxCommDestroy(Comm);
  Halt(Outcome);
end.
