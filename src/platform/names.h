// The rules behind IsPlainFileName, shared by the backends: each backend
// takes the ones that hold for its file systems.
#pragma once

#include <cstddef>

namespace yx::plat::names {

// An ASCII capital as its small letter; every other byte as it is.
char LowerAscii(char c);

// The first `n` characters of `a` against all of `b`, ASCII letters
// without regard to case, as Windows compares names (and so every peer).
bool EqualNoCase(const char *a, size_t n, const char *b);

// Not null, not empty, not "." or "..", and without "/", "\" or ":": one
// name inside a directory, on every platform the peers may run on.
bool HasPlainForm(const char *name);

// What Windows does not take for a file of that name: a device (CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$, also with the superscript
// digits 1, 2 and 3 of the ANSI code page) with or without an extension and
// spaces before it, in any case; a name that ends in "." or " ", which the
// system strips (so that it names another file); and a name with a control
// character or one of < > " | ? *.
bool IsReservedOnWindows(const char *name);

}  // namespace yx::plat::names
