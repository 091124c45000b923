{ Exchanges with `yxcomm serve` through the Pascal unit. Run by
  tests/bindings/with-server.sh, which starts the server and sets
  YXCOMM_TEST_DIR and YXCOMM_TEST_FILES. Prints a line per case; the exit
  status is the number of failed cases. }
program yxcommtests;

{$MODE DELPHI}

uses
  SysUtils, Classes, yxcomm32;

type
  TPart = record
    code: Int32;
    data: AnsiString;
    lastPart: Boolean;
  end;

var
  Dir, Files: AnsiString;
  Comm: YXCOMM;
  Parts: array of TPart;
  WatchedId: Int32;
  Failed: Integer = 0;

procedure OnEvent(kind: Int32; event: PCommEvent); cdecl;
var
  n: Integer;
  body: AnsiString;
begin
  if (kind <> CE_RESPONSE) and (kind <> CE_ERROR) then Exit;
  if event^.requestId <> WatchedId then Exit;
  SetLength(body, event^.length);
  if event^.length > 0 then Move(event^.data^, body[1], event^.length);
  n := Length(Parts);
  SetLength(Parts, n + 1);
  if kind = CE_ERROR then Parts[n].code := -1000 else Parts[n].code := event^.code;
  Parts[n].data := body;
  Parts[n].lastPart := event^.lastPart <> 0;
end;

procedure Expect(ok: Boolean; const what: string);
begin
  if not ok then raise Exception.Create(what);
end;

{ Sends, runs the loop until the final part, and checks the parts' order. }
procedure Exchange(code: UInt32; mode: Int32; const body: AnsiString);
var
  i, waited: Integer;
begin
  SetLength(Parts, 0);
  WatchedId := YxCommSendRequest(Comm, nil, 'SERVER', mode, code, PAnsiChar(body), Length(body));
  Expect(WatchedId <> 0, 'the request was not written');
  waited := 0;
  while (YxCommIsRequestPending(Comm, WatchedId) <> 0) and (waited < 20000) do
  begin
    YxHostRunFor(20);
    Inc(waited, 20);
  end;
  Expect(YxCommIsRequestPending(Comm, WatchedId) = 0, 'no final part');
  Expect(Length(Parts) > 0, 'no part');
  for i := 0 to High(Parts) do
  begin
    Expect(Parts[i].code <> -1000, 'an error: ' + string(Parts[i].data));
    Expect(Parts[i].lastPart = (i = High(Parts)), 'lastPart of part ' + IntToStr(i));
  end;
end;

procedure OnePart;
begin
  Exchange(7, 0, 'hello from Pascal');
  Expect(Length(Parts) = 1, IntToStr(Length(Parts)) + ' parts');
  Expect((Parts[0].code = 7) and (Parts[0].data = 'hello from Pascal'), 'answer ' + string(Parts[0].data));
end;

procedure MultiPart;
var
  body, back: AnsiString;
  i: Integer;
begin
  SetLength(body, 2560);
  for i := 1 to Length(body) do body[i] := AnsiChar((i - 1) mod 256);
  Exchange(300, 0, body);
  Expect(Length(Parts) = 3, IntToStr(Length(Parts)) + ' parts');
  Expect((Length(Parts[0].data) = 1000) and (Length(Parts[2].data) = 560), 'part sizes');
  back := '';
  for i := 0 to High(Parts) do
  begin
    Expect(Parts[i].code = 300, 'code');
    back := back + Parts[i].data;
  end;
  Expect(back = body, 'the body came back changed');
end;

procedure Fetch;
var
  content, expected: AnsiString;
  i: Integer;
  f: TFileStream;
begin
  Exchange(RC_FILE_FETCH, 0, YxFetchBody('sample.bin', 'local.bin'));
  Expect(Parts[0].code = 0, 'status ' + IntToStr(Parts[0].code) + ': ' + string(Parts[0].data));
  Expect(Length(Parts) > 1, 'one part only');
  content := Parts[0].data;
  for i := 1 to High(Parts) do
  begin
    Expect(Copy(Parts[i].data, 1, 2) = #0#0, 'a later part''s status bytes');
    content := content + Copy(Parts[i].data, 3, MaxInt);
  end;
  f := TFileStream.Create(string(Files) + '/sample.bin', fmOpenRead);
  try
    SetLength(expected, f.Size);
    f.ReadBuffer(expected[1], f.Size);
  finally
    f.Free;
  end;
  Expect(content = expected, 'the content differs');
end;

procedure FetchMissing;
begin
  Exchange(RC_FILE_FETCH, 0, YxFetchBody('no-such-file', 'x'));
  Expect((Length(Parts) = 1) and (Parts[0].code = 3) and (Pos('no such file', string(Parts[0].data)) > 0),
    'answer ' + string(Parts[0].data));
end;

procedure Names;
var
  buffer: array[0..259] of AnsiChar;
begin
  YxCommGetCommDir(Comm, nil, buffer, SizeOf(buffer));
  Expect(AnsiString(PAnsiChar(@buffer[0])) = Dir, 'main directory ' + string(PAnsiChar(@buffer[0])));
  FillChar(buffer, SizeOf(buffer), 0);
  YxCommGetSocketName(Comm, buffer, 7);
  Expect(AnsiString(PAnsiChar(@buffer[0])) = 'PASTST', 'socket name');
  Expect(YxCommIsInCallback(Comm) = 0, 'in a callback');
end;

procedure Run(const name: string; test: TProcedure);
begin
  try
    test;
    WriteLn('ok     ', name);
  except
    on e: Exception do
    begin
      WriteLn('FAILED ', name, ': ', e.Message);
      Inc(Failed);
    end;
  end;
end;

begin
  Dir := AnsiString(GetEnvironmentVariable('YXCOMM_TEST_DIR'));
  Files := AnsiString(GetEnvironmentVariable('YXCOMM_TEST_FILES'));
  if Dir = '' then
  begin
    WriteLn('YXCOMM_TEST_DIR is not set: run through tests/bindings/with-server.sh');
    Halt(1);
  end;
  Comm := YxCommCreate(0, PAnsiChar('CommDir=' + Dir + ';MessageScanTime=20;AsyncRequestTimeout=8000;FirstRequestId='
    + AnsiString(IntToStr(3000 + GetProcessID mod 100000))));
  if (Comm = nil) or (YxCommCheck(Comm) <> 1) then
  begin
    WriteLn('FAILED: the probe failed in ', Dir);
    Halt(1);
  end;
  if YxCommCreateSocket(Comm, 4, 'PASTST', OnEvent) <> 1 then
  begin
    WriteLn('FAILED: no socket');
    Halt(1);
  end;
  Run('a one-part echo', OnePart);
  Run('a multi-part echo, whole and in order', MultiPart);
  Run('a fetch brings the file', Fetch);
  Run('a fetch of a missing file ends with its status', FetchMissing);
  Run('directories and names', Names);
  YxCommDestroy(Comm);
  if Failed = 0 then WriteLn('all passed') else WriteLn(Failed, ' failed');
  Halt(Failed);
end.
