/*
 * Pins down the bytes of the request and response headers and the rules for file names. Headers
 * are encoded into plain byte arrays and compared at fixed offsets, so a change of field order,
 * width or byte order fails here. The decoding tests then feed such bytes back, including headers
 * cut short. The name tests cover building names, replacing extensions and deciding which names
 * are accepted as plain files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "files/msgfile.h"
#include "platform/names.h"
#include "platform/platform.h"

namespace {

// Takes the length explicitly because the texts contain zero bytes as padding.
std::vector<uint8_t> Bytes(const char *text, size_t n) {
  return std::vector<uint8_t>(text, text + n);
}

// The header is 4 bytes of id, 16 of response name, 16 of sender and 2 of code, 38 in all, with
// the low byte first: 0x1234 becomes 34 12. The response name is made from the id, so 42 gives
// "00000042.rsp". Comparing whole vectors checks the header's size as well.
TEST(Layout, RequestHeaderBytes) {
  uint8_t h[yx::kRequestHeaderSize];
  yx::EncodeRequestHeader(h, 42, "SOCKET", 0x1234);
  std::vector<uint8_t> expected = {42, 0, 0, 0};
  auto name = Bytes("00000042.rsp\0\0\0\0", 16);
  auto sender = Bytes("SOCKET\0\0\0\0\0\0\0\0\0\0", 16);
  expected.insert(expected.end(), name.begin(), name.end());
  expected.insert(expected.end(), sender.begin(), sender.end());
  expected.push_back(0x34);
  expected.push_back(0x12);
  EXPECT_EQ(std::vector<uint8_t>(h, h + sizeof h), expected);
}

// The minus sign counts towards the eight places, so -5 gets seven digits. Longer numbers are not
// cut: INT32_MIN makes 15 characters, which with the terminator just fill the 16 bytes.
TEST(Layout, NegativeAndLongIdsFormatLikePrintf) {
  char name[16];
  yx::FormatResponseName(name, -5);
  EXPECT_STREQ(name, "-0000005.rsp");
  yx::FormatResponseName(name, 123456789);
  EXPECT_STREQ(name, "123456789.rsp");
  yx::FormatResponseName(name, INT32_MIN);
  EXPECT_STREQ(name, "-2147483648.rsp");
}

TEST(Layout, ResponseHeaderFinalFlag) {
  uint8_t h[yx::kResponseHeaderSize];
  // The id is at offsets 0 to 3, the final flag at 4 and 5, the sender at 6 to 21 and the code at
  // 22 and 23. A final part sets both flag bytes to 0xFF.
  yx::EncodeResponseHeader(h, 0x01020304, true, "PEER", 7);
  EXPECT_EQ(h[0], 4);
  EXPECT_EQ(h[3], 1);
  EXPECT_EQ(h[4], 0xFF);
  EXPECT_EQ(h[5], 0xFF);
  EXPECT_EQ(std::memcmp(h + 6, "PEER\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
  EXPECT_EQ(h[22], 7);
  EXPECT_EQ(h[23], 0);
  yx::EncodeResponseHeader(h, 1, false, "", 0);
  EXPECT_EQ(h[4], 0);
  EXPECT_EQ(h[5], 0);
}

TEST(Layout, DecodeRoundTrip) {
  uint8_t h[yx::kResponseHeaderSize];
  // A negative id and the largest 16-bit code show that the id is read back signed and the code
  // unsigned.
  yx::EncodeResponseHeader(h, -7, true, "ABCDEF", 65535);
  yx::ResponseHeader r = yx::DecodeResponseHeader(h, sizeof h);
  EXPECT_EQ(r.requestId, -7);
  EXPECT_EQ(r.finalPart, 0xFFFF);
  EXPECT_STREQ(r.senderName, "ABCDEF");
  EXPECT_EQ(r.code, 65535);
}

TEST(Layout, ShortHeadersReadAsZeroAndFieldsAlwaysTerminate) {
  uint8_t full[yx::kRequestHeaderSize];
  std::memset(full, 'A', sizeof full);  // no zero anywhere
  yx::RequestHeader r = yx::DecodeRequestHeader(full, sizeof full);
  // All 16 bytes of a field can be in use with no zero among them, so the decoded string needs a
  // 17th byte for its terminator.
  EXPECT_EQ(std::strlen(r.responseName), 16u);
  EXPECT_EQ(std::strlen(r.senderName), 16u);
  // Only the id and half the response name were in the file.
  r = yx::DecodeRequestHeader(full, 12);
  EXPECT_EQ(r.requestId, 0x41414141);
  EXPECT_STREQ(r.responseName, "AAAAAAAA");
  EXPECT_STREQ(r.senderName, "");
  EXPECT_EQ(r.code, 0);
  r = yx::DecodeRequestHeader(full, 0);
  EXPECT_EQ(r.requestId, 0);
  // Five bytes hold the id and the low byte of the flag; the missing high byte reads as zero,
  // which gives 0x0041.
  yx::ResponseHeader s = yx::DecodeResponseHeader(full, 5);
  EXPECT_EQ(s.finalPart, 0x0041);
  EXPECT_STREQ(s.senderName, "");
}

TEST(Names, HexAndExtensions) {
  char out[32];
  ASSERT_TRUE(yx::FormatHexName(out, sizeof out, 0xABCDEF, ".rs!"));
  EXPECT_STREQ(out, "00abcdef.rs!");
  ASSERT_TRUE(yx::FormatHexName(out, sizeof out, 0xFFFFFFFFu, ".tst"));
  EXPECT_STREQ(out, "ffffffff.tst");
  // "00000001.tst" has 12 characters and needs a 13th byte for the terminator.
  EXPECT_FALSE(yx::FormatHexName(out, 12, 1, ".tst"));
  // Only a dot in the last part of the path counts, so the one in "/a.b" stays; a name without an
  // extension is refused.
  ASSERT_TRUE(yx::ReplaceExtension("/a.b/00000001.rsp", ".@@@", out, sizeof out));
  EXPECT_STREQ(out, "/a.b/00000001.@@@");
  EXPECT_FALSE(yx::ReplaceExtension("/dir/noext", ".@@@", out, sizeof out));
  // "/d/x.qqq" is 8 characters long and does not fit in 8 bytes with its terminator.
  EXPECT_FALSE(yx::ReplaceExtension("/d/x.tst", ".qqq", out, 8));
}

// Either kind of slash, or a colon, is refused on every system. Dots are refused only when "." or
// ".." is the whole name, so "a..b" passes.
TEST(Names, PlainFileNames) {
  struct Case {
    const char *name;
    bool plain;
  } cases[] = {{"00000042.rsp", true}, {"x", true},       {"", false},
               {".", false},           {"..", false},     {"../x.rsp", false},
               {"/abs.rsp", false},    {"a\\b", false},   {"c:x", false},
               {"a..b", true},         {"CONSOLE", true}, {"COM10", true}};
  for (const Case &c : cases) EXPECT_EQ(yx::plat::IsPlainFileName(c.name), c.plain) << c.name;
  EXPECT_FALSE(yx::plat::IsPlainFileName(nullptr));
}

// What Windows takes for a device, or for another name: refused as a file
// name there, and only there.
TEST(Names, DevicesAndStrippedNamesOnWindows) {
  // The platform is told by its path separator, so the test needs no conditional compilation.
  const bool windows = yx::plat::kPathSep == '\\';
  struct Case {
    const char *name;
    bool reserved;
  } cases[] = {
      {"CON", true},        {"con", true},        {"Nul.rsp", true},  {"aux.txt.rsp", true},
      {"PRN", true},        {"COM1", true},       {"com9.x", true},   {"LPT1", true},
      {"lPt9", true},       {"CON .rsp", true},   {"CONIN$", true},   {"conout$.x", true},
      {"COM\xb9", true},    {"00000001.rsp.", true}, {"x ", true},   {"...", true},
      {"a?b", true},        {"a*", true},         {"a|b", true},      {"a\x01", true},
      {"COM0", false},      {"COM10", false},     {"LPT", false},     {"CONSOLE", false},
      {"NULL.rsp", false},  {"ACON", false},      {"00000001.rsp", false}, {"x.CON", false},
      {"SERVER", false},
  };
  for (const Case &c : cases) {
    // This check gives the same answer on every system, so the table is tested everywhere. What
    // counts is the part before the first dot, in any case: "aux.txt.rsp" is reserved and "x.CON"
    // is not.
    EXPECT_EQ(yx::plat::names::IsReservedOnWindows(c.name), c.reserved) << c.name;
    // IsPlainFileName applies the reserved names only on Windows; elsewhere every name in the
    // table must be accepted.
    EXPECT_EQ(yx::plat::IsPlainFileName(c.name), !(windows && c.reserved)) << c.name;
  }
}

}  // namespace
