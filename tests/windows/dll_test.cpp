// The DLL (YXCOMM32.DLL, or YXCOMM64.DLL) as a host sees it: the export
// table (as the cross tools print it and as the loader resolves it), the imports, and the template
// of the wait dialog compiled into it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "yxcomm.h"

namespace {

// x64 has one calling convention: its DLL exports the plain names. The
// 32-bit one exports the stdcall names decorated.
constexpr bool k64 = sizeof(void *) == 8;

// Bytes the callee removes from the stack: each parameter takes a multiple
// of 4. The parameter lists are those of the public header.
template <class R, class... A>
constexpr int ParameterBytes(R(YXAPI *)(A...)) {
  // Each size is rounded up to a multiple of 4 and the results are added: the 32-bit YxCommCreate
  // takes an int32_t and a pointer, 4 + 4 = 8. The leading 0 gives an empty parameter list the sum
  // 0.
  return (0 + ... + static_cast<int>((sizeof(A) + 3) / 4 * 4));
}

// Builds the 32-bit stdcall spelling: "YxCommCreate" with 8 bytes becomes "_YxCommCreate@8".
std::string Decorated(const char *name, int bytes) {
  return "_" + std::string(name) + "@" + std::to_string(bytes);
}

// The name in the export table, and the other form, which must not be there.
#define YX_EXPORT(name)                                                                  \
  (k64 ? std::string(#name)                                                              \
       : Decorated(#name, ParameterBytes(static_cast<decltype(&name)>(nullptr))))
// The null pointer only carries the function's type, from which ParameterBytes deduces the
// parameter list; nothing is called through it.
#define YX_OTHER(name)                                                                   \
  (k64 ? Decorated(#name, ParameterBytes(static_cast<decltype(&name)>(nullptr)))         \
       : std::string(#name))

// A function added to the public interface has to be entered here, in OtherForms and in the count
// of 15 below, or the comparison with the dump fails. Being a set, it compares without regard to
// the order of the table.
std::set<std::string> ExpectedExports() {
  return {YX_EXPORT(YxCommCreate),          YX_EXPORT(YxCommDestroy),
          YX_EXPORT(YxCommCheck),           YX_EXPORT(YxCommCreateSocket),
          YX_EXPORT(YxCommSendRequest),     YX_EXPORT(YxCommSendRequestBlocking),
          YX_EXPORT(YxCommSendAnswerPart),  YX_EXPORT(YxCommSendAnswer),
          YX_EXPORT(YxCommIsRequestPending), YX_EXPORT(YxCommGetSocketName),
          YX_EXPORT(YxCommIsInCallback),    YX_EXPORT(YxCommCancelAllRequests),
          YX_EXPORT(YxCommCommDirCleanup),  YX_EXPORT(YxCommAddCommDir),
          YX_EXPORT(YxCommGetCommDir)};
}

std::set<std::string> OtherForms() {
  return {YX_OTHER(YxCommCreate),          YX_OTHER(YxCommDestroy),
          YX_OTHER(YxCommCheck),           YX_OTHER(YxCommCreateSocket),
          YX_OTHER(YxCommSendRequest),     YX_OTHER(YxCommSendRequestBlocking),
          YX_OTHER(YxCommSendAnswerPart),  YX_OTHER(YxCommSendAnswer),
          YX_OTHER(YxCommIsRequestPending), YX_OTHER(YxCommGetSocketName),
          YX_OTHER(YxCommIsInCallback),    YX_OTHER(YxCommCancelAllRequests),
          YX_OTHER(YxCommCommDirCleanup),  YX_OTHER(YxCommAddCommDir),
          YX_OTHER(YxCommGetCommDir)};
}

// A dump that cannot be opened yields no lines rather than an error, so the callers assert that
// the result is not empty.
std::vector<std::string> DumpLines() {
  std::ifstream in(YXWIN_PE_DUMP);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // The dump may have CRLF line ends; a '\r' left on would become part of the last word and no
    // export name would match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The names of "[Ordinal/Name Pointer] Table": lines "\t[   n] name".
std::set<std::string> DumpedExportNames(const std::vector<std::string> &lines) {
  std::set<std::string> names;
  bool inTable = false;
  for (const std::string &line : lines) {
    if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    const size_t close = line.find(']');
    // The first line without a bracket ends the table, so bracketed lines further down the dump
    // are not taken for names.
    if (line.empty() || close == std::string::npos) break;
    // The search starts behind the bracket, so the padding of the ordinal does not matter: in "\t[
    // 0] YxCommCreate" the bracket is at 6 and the name starts at 8.
    names.insert(line.substr(line.find_first_not_of(' ', close + 1)));
  }
  return names;
}

TEST(ExportTable, FifteenNamesOfTheArchitectureAndNothingElse) {
  const std::set<std::string> expected = ExpectedExports();
  // The set drops duplicates, so a name entered twice in place of another shows up here as 14.
  ASSERT_EQ(expected.size(), 15u);
  // Literal names check the macros themselves, since the set is otherwise built by the same code
  // on each side. The 44 bytes are eleven stack slots of 4.
  EXPECT_TRUE(expected.count(k64 ? "YxCommCreate" : "_YxCommCreate@8"));
  EXPECT_TRUE(expected.count(k64 ? "YxCommSendRequestBlocking" : "_YxCommSendRequestBlocking@44"));

  const std::vector<std::string> lines = DumpLines();
  ASSERT_FALSE(lines.empty()) << "no dump at " << YXWIN_PE_DUMP;
  EXPECT_EQ(DumpedExportNames(lines), expected);
}

TEST(ExportTable, ImageOfTheArchitectureNeedingOnlySystemDlls) {
  const std::vector<std::string> lines = DumpLines();
  ASSERT_FALSE(lines.empty());
  bool format = false, magic = false;
  std::set<std::string> imports;
  for (const std::string &line : lines) {
    if (line.find(k64 ? "file format pei-x86-64" : "file format pei-i386") != std::string::npos)
      format = true;
    // The closing parenthesis matters: "(PE32)" is not found in "(PE32+)", so a 64-bit image
    // cannot pass for a 32-bit one.
    if (line.find("Magic") == 0 && line.find(k64 ? "(PE32+)" : "(PE32)") != std::string::npos)
      magic = true;
    const size_t at = line.find("DLL Name: ");
    if (at != std::string::npos) {
      // 10 is the length of "DLL Name: ".
      std::string name = line.substr(at + 10);
      // Windows ignores case in DLL names, so they are compared in upper case. The cast to
      // unsigned char keeps toupper's argument in its defined range.
      for (char &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      imports.insert(name);
    }
  }
  EXPECT_TRUE(format);
  EXPECT_TRUE(magic);
  // The C++ and GCC run-times are linked in: no libstdc++, libgcc or
  // winpthread DLL to ship beside it.
  const std::set<std::string> system = {"KERNEL32.DLL", "USER32.DLL", "MSVCRT.DLL"};
  for (const std::string &dll : imports) EXPECT_TRUE(system.count(dll)) << dll;
  // The loop above would also pass with no imports found at all; one that must be there shows that
  // the dump was really read.
  EXPECT_TRUE(imports.count("USER32.DLL"));
}

TEST(ExportTable, LoaderResolvesEveryNameAndNoneOfTheOtherForm) {
  // This finds only a module already loaded into the process and adds no reference to it, so the
  // handle is not to be freed.
  HMODULE dll = ::GetModuleHandleA(YXWIN_DLL_NAME);
  ASSERT_NE(dll, nullptr);
  for (const std::string &name : ExpectedExports())
    EXPECT_NE(::GetProcAddress(dll, name.c_str()), nullptr) << name;
  for (const std::string &name : OtherForms())
    EXPECT_EQ(::GetProcAddress(dll, name.c_str()), nullptr) << name;
  for (const char *internal : {"YxHostRunFor", "_YxHostRunFor@4", "YxHostSetTimer"})
    EXPECT_EQ(::GetProcAddress(dll, internal), nullptr) << internal;

  // Called through the name a host looks up, with the stdcall type: the
  // callee pops its own arguments, and the result comes back.
  using GetCommDir = int32_t(YXAPI *)(YXCOMM, const char *, char *, int32_t);
  using Create = YXCOMM(YXAPI *)(int32_t, const char *);
  // The step through void * avoids the compiler's warning about casting between unrelated function
  // types.
  auto create = reinterpret_cast<Create>(reinterpret_cast<void *>(
      ::GetProcAddress(dll, YX_EXPORT(YxCommCreate).c_str())));
  auto get = reinterpret_cast<GetCommDir>(reinterpret_cast<void *>(
      ::GetProcAddress(dll, YX_EXPORT(YxCommGetCommDir).c_str())));
  ASSERT_TRUE(create && get);
  YXCOMM comm = create(0, "CommDir=C:\\YX\\MAIN\\");
  ASSERT_NE(comm, nullptr);
  char path[64] = {};
  EXPECT_EQ(get(comm, nullptr, path, sizeof path), 1);
  // The directory was configured with a trailing backslash and is reported without it.
  EXPECT_STREQ(path, "C:\\YX\\MAIN");
  YxCommDestroy(comm);
}

// ------------------------------------------------------------ the version

// The version resource carries the project's one version number, as
// Explorer and an installer read it.
TEST(VersionResource, CarriesTheProjectVersion) {
  HMODULE dll = ::GetModuleHandleA(YXWIN_DLL_NAME);
  ASSERT_NE(dll, nullptr);
  char path[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameA(dll, path, sizeof path), 0u);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << path;
  // VerQueryValueA returns pointers into this block, so it has to outlive `fixed` and `text`.
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoA(path, 0, size, info.data()));

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
  ASSERT_NE(fixed, nullptr);
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(YXWIN_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  // Each DWORD packs two 16-bit numbers, the first in the high half: a version 1.2.3 would give
  // 0x00010002 here and 0x00030000 below, with the fourth number zero.
  EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
  EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));

  char *text = nullptr;
  // The block name is language 0409 (US English) followed by code page 04B0 (1200, Unicode), both
  // in hexadecimal; strings filed under another pair are not found.
  ASSERT_TRUE(::VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void **>(&text), &length));
  EXPECT_STREQ(text, YXWIN_VERSION);
  ASSERT_TRUE(::VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                               reinterpret_cast<void **>(&text), &length));
  EXPECT_STREQ(text, YXWIN_DLL_NAME);
}

// ------------------------------------------------------------ the template

std::u16string ReadText(const WORD *&p) {
  std::u16string s;
  while (*p != 0) s.push_back(static_cast<char16_t>(*p++));
  // `p` is the caller's own pointer: stepping over the terminator leaves it on the next field,
  // even after an empty string, which takes one word.
  ++p;
  return s;
}

// Rounds the offset from the start of the template, not the address, up to a multiple of 4. The
// first button's data ends at offset 118, so the second begins at 120; an offset already aligned
// stays as it is.
const WORD *AlignDword(const WORD *p, const void *base) {
  const uintptr_t off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base);
  return reinterpret_cast<const WORD *>(reinterpret_cast<const char *>(base) + ((off + 3) & ~uintptr_t(3)));
}

TEST(WaitDialogTemplate, InTheDllExactlyAsDefinedInEnglishUs) {
  HMODULE dll = ::GetModuleHandleA(YXWIN_DLL_NAME);
  ASSERT_NE(dll, nullptr);
  HRSRC found = ::FindResourceExA(dll, reinterpret_cast<LPCSTR>(RT_DIALOG), "DLG_WAITDUMMY",
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_NE(found, nullptr) << "DLG_WAITDUMMY (1033) missing from the DLL";
  // The resource memory belongs to the loaded module, so nothing is released at the end.
  HGLOBAL loaded = ::LoadResource(dll, found);
  const auto *base = static_cast<const BYTE *>(::LockResource(loaded));
  ASSERT_NE(base, nullptr);

  const auto *t = reinterpret_cast<const DLGTEMPLATE *>(base);
  EXPECT_EQ(t->style, DWORD(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
  EXPECT_EQ(t->style & WS_VISIBLE, 0u);
  EXPECT_EQ(t->dwExtendedStyle, 0u);
  // The loop below walks exactly two items through the raw bytes; with another count it would read
  // past them or leave some unchecked, so the test stops here.
  ASSERT_EQ(t->cdit, 2);
  EXPECT_EQ(t->x, 0);
  EXPECT_EQ(t->y, 0);
  EXPECT_EQ(t->cx, 186);
  EXPECT_EQ(t->cy, 95);

  // From here on the fields have variable length and no offsets of their own: each read has to
  // advance `p` by exactly its field, or all later checks look at the wrong words.
  const WORD *p = reinterpret_cast<const WORD *>(t + 1);
  EXPECT_EQ(*p++, 0) << "no menu";
  EXPECT_EQ(*p++, 0) << "the standard dialog class";
  EXPECT_EQ(ReadText(p), u"Dummy wait dialog");
  // Point size and typeface are in the template only because its style has DS_SETFONT.
  EXPECT_EQ(*p++, 8) << "point size";
  EXPECT_EQ(ReadText(p), u"MS Sans Serif");

  struct Expected {
    WORD id;
    DWORD buttonStyle;
    short x, y, cx, cy;
    const char16_t *text;
  };
  const Expected items[] = {{IDOK, BS_DEFPUSHBUTTON, 129, 7, 50, 14, u"OK"},
                            {IDCANCEL, BS_PUSHBUTTON, 129, 24, 50, 14, u"Cancel"}};
  for (const Expected &e : items) {
    // Items start on DWORD boundaries, while the strings before them may end on any word.
    p = AlignDword(p, base);
    const auto *item = reinterpret_cast<const DLGITEMTEMPLATE *>(p);
    EXPECT_EQ(item->id, e.id);
    EXPECT_EQ(item->style, DWORD(WS_CHILD | WS_VISIBLE | WS_TABSTOP) | e.buttonStyle) << e.id;
    EXPECT_EQ(item->dwExtendedStyle, 0u);
    EXPECT_EQ(item->x, e.x);
    EXPECT_EQ(item->y, e.y);
    EXPECT_EQ(item->cx, e.cx);
    EXPECT_EQ(item->cy, e.cy);
    p = reinterpret_cast<const WORD *>(item + 1);
    // 0xFFFF says that the class is given as a number in the next word instead of as a string, so
    // ReadText must not be used on it.
    EXPECT_EQ(p[0], 0xFFFF);
    EXPECT_EQ(p[1], 0x0080) << "the button class";
    p += 2;
    EXPECT_EQ(ReadText(p), e.text);
    // Besides checking the zero count, this moves `p` to the end of the item, from where the next
    // one is aligned.
    EXPECT_EQ(*p++, 0) << "no creation data";
  }
}

}  // namespace
