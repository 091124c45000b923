{ yxcomm32 for Delphi and Free Pascal: the C interface of include/yxcomm.h.

  The calling convention and the names follow the library built for the
  target: on 32-bit Windows the exports and the callback are stdcall and the
  DLL exports the decorated names (_YxCommCreate@8), which are given here
  with "name"; on 64-bit Windows and Linux they are cdecl (x64's one
  convention on Windows) under the plain names. The library is linked when
  the program starts: YXCOMM32.DLL, YXCOMM64.DLL or libyxcomm32.so.1 must
  be where the system loader looks (beside the program, PATH,
  LD_LIBRARY_PATH, the linker cache).

  Strings are 8-bit and zero-terminated (PAnsiChar). Every call, the
  callback included, belongs to the thread that opened the socket; the
  pointers of a TCommEvent live only until the callback returns. }
unit yxcomm32;

{$IFDEF FPC}
  {$MODE DELPHI}
  {$PACKRECORDS C}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  {$IFDEF WIN64}
  YxCommLibrary = 'YXCOMM64.DLL';
  {$ELSE}
  YxCommLibrary = 'YXCOMM32.DLL';
  {$ENDIF}
{$ELSE}
  YxCommLibrary = 'libyxcomm32.so.1';
{$ENDIF}

  CE_REQUEST = 0;
  CE_RESPONSE = 1;
  CE_ERROR = 2;
  CE_SLB = 3;
  CE_IDLE = 4;

  RC_FILE_FETCH = 17;
  RC_FILE_SEND = 18;

{ The export names: decorated on 32-bit Windows ("@" and 4 bytes per
  parameter), plain elsewhere. }
{$IF DEFINED(MSWINDOWS) AND NOT DEFINED(WIN64)}
  N_Create = '_YxCommCreate@8';
  N_Destroy = '_YxCommDestroy@4';
  N_Check = '_YxCommCheck@4';
  N_CreateSocket = '_YxCommCreateSocket@16';
  N_SendRequest = '_YxCommSendRequest@28';
  N_SendRequestBlocking = '_YxCommSendRequestBlocking@44';
  N_SendAnswerPart = '_YxCommSendAnswerPart@32';
  N_SendAnswer = '_YxCommSendAnswer@28';
  N_IsRequestPending = '_YxCommIsRequestPending@8';
  N_GetSocketName = '_YxCommGetSocketName@12';
  N_IsInCallback = '_YxCommIsInCallback@4';
  N_CancelAllRequests = '_YxCommCancelAllRequests@8';
  N_CommDirCleanup = '_YxCommCommDirCleanup@4';
  N_AddCommDir = '_YxCommAddCommDir@12';
  N_GetCommDir = '_YxCommGetCommDir@16';
{$ELSE}
  N_Create = 'YxCommCreate';
  N_Destroy = 'YxCommDestroy';
  N_Check = 'YxCommCheck';
  N_CreateSocket = 'YxCommCreateSocket';
  N_SendRequest = 'YxCommSendRequest';
  N_SendRequestBlocking = 'YxCommSendRequestBlocking';
  N_SendAnswerPart = 'YxCommSendAnswerPart';
  N_SendAnswer = 'YxCommSendAnswer';
  N_IsRequestPending = 'YxCommIsRequestPending';
  N_GetSocketName = 'YxCommGetSocketName';
  N_IsInCallback = 'YxCommIsInCallback';
  N_CancelAllRequests = 'YxCommCancelAllRequests';
  N_CommDirCleanup = 'YxCommCommDirCleanup';
  N_AddCommDir = 'YxCommAddCommDir';
  N_GetCommDir = 'YxCommGetCommDir';
{$IFEND}

type
  YXCOMM = Pointer;

  { What the callback receives; every pointer is valid only until the
    callback returns. }
  PCommEvent = ^TCommEvent;
  TCommEvent = record
    socketId: UInt32;
    socketName: PAnsiChar;
    requestId: Int32;
    dirName: PAnsiChar;   { nil: the main directory }
    peerName: PAnsiChar;
    code: Int32;
    data: Pointer;        { the body, followed by a zero byte }
    length: Int32;
    lastPart: UInt32;     { nonzero: nothing more comes for this request }
  end;

{$IF DEFINED(MSWINDOWS) AND NOT DEFINED(WIN64)}
  TCommEventCallback = procedure(kind: Int32; event: PCommEvent); stdcall;
{$ELSE}
  TCommEventCallback = procedure(kind: Int32; event: PCommEvent); cdecl;
{$IFEND}

{$IF DEFINED(MSWINDOWS) AND NOT DEFINED(WIN64)}
  {$DEFINE YXCOMM_STDCALL}
{$IFEND}

function YxCommCreate(reserved: Int32; config: PAnsiChar): YXCOMM;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_Create;
procedure YxCommDestroy(comm: YXCOMM);
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_Destroy;
function YxCommCheck(comm: YXCOMM): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_Check;
function YxCommCreateSocket(comm: YXCOMM; socketId: UInt32; socketName: PAnsiChar;
  callback: TCommEventCallback): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_CreateSocket;
function YxCommSendRequest(comm: YXCOMM; dirName, peerName: PAnsiChar; mode: Int32;
  kind: UInt32; data: Pointer; length: Int32): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_SendRequest;
function YxCommSendRequestBlocking(comm: YXCOMM; parentWindow: Pointer;
  dirName, peerName: PAnsiChar; mode: Int32; kind: UInt32; data: Pointer; length: Int32;
  responseBuffer: Pointer; responseSize: Int32; responseLength: PInteger): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_SendRequestBlocking;
function YxCommSendAnswerPart(comm: YXCOMM; dirName, peerName: PAnsiChar; requestId: Int32;
  kind: UInt32; data: Pointer; length: Int32; lastPart: Int32): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_SendAnswerPart;
function YxCommSendAnswer(comm: YXCOMM; dirName, peerName: PAnsiChar; requestId: Int32;
  kind: UInt32; data: Pointer; length: Int32): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_SendAnswer;
function YxCommIsRequestPending(comm: YXCOMM; requestId: Int32): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_IsRequestPending;
function YxCommGetSocketName(comm: YXCOMM; buffer: PAnsiChar; size: Int32): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_GetSocketName;
function YxCommIsInCallback(comm: YXCOMM): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_IsInCallback;
procedure YxCommCancelAllRequests(comm: YXCOMM; peerName: PAnsiChar);
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_CancelAllRequests;
procedure YxCommCommDirCleanup(comm: YXCOMM);
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_CommDirCleanup;
function YxCommAddCommDir(comm: YXCOMM; dirName, dirPath: PAnsiChar): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_AddCommDir;
function YxCommGetCommDir(comm: YXCOMM; dirName: PAnsiChar; buffer: PAnsiChar; size: Int32): Int32;
  {$IFDEF YXCOMM_STDCALL}stdcall{$ELSE}cdecl{$ENDIF}; external YxCommLibrary name N_GetCommDir;

{$IFNDEF MSWINDOWS}
{ The Linux library's loop (include/yxcomm_host.h): the scan timer and the
  callback run only in here and in the library's own waits. Windows has
  none: the host's message loop drives the library there. }
function YxHostRunFor(milliseconds: UInt32): Int32; cdecl; external YxCommLibrary name 'YxHostRunFor';
function YxHostRun: Int32; cdecl; external YxCommLibrary name 'YxHostRun';
procedure YxHostQuit(exitCode: Int32); cdecl; external YxCommLibrary name 'YxHostQuit';
{$ENDIF}

{ The body of a fetch request: remote and local name, each with its zero
  byte (the local name must have fewer than 32 characters). }
function YxFetchBody(const remote, local: AnsiString): AnsiString;

implementation

function YxFetchBody(const remote, local: AnsiString): AnsiString;
begin
  Result := remote + #0 + local + #0;
end;

end.
