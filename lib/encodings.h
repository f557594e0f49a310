// Text encodings shared by the commands that must spell them the same way.
#pragma once

// Decodes one backslash escape whose backslash has been consumed and advances
// cursor past it: "x" with one or two hexadecimal digits, up to three octal
// digits (none that would take the value above 255), or one of "abefnrtv\".
// Anything else gives a backslash and leaves cursor where it was, so the
// character is read as itself next.
unsigned char decode_backslash_escape(const char*& cursor);
