// BSTR: UTF-16 text preceded by its 32-bit byte length and followed by a
// zero code unit, as SysAllocString makes it. The pointer addresses the first
// code unit; the length prefix sits in the 4 bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/keyinf.h"

namespace corvane::platform {

// UTF-16 of UTF-8 text. Each ill-formed or truncated sequence (its maximal
// subpart) becomes U+FFFD; characters above U+FFFF become surrogate pairs.
// Never reads outside the view.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-8 of UTF-16 code units; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// A new BSTR holding the given code units. Null only when allocation fails
// (or the byte length would not fit 32 bits). Free with FreeBstr.
BSTR AllocBstr(std::u16string_view text);

// A new BSTR from UTF-8 text, converted as Utf8ToUtf16. Null only when
// allocation fails.
BSTR AllocBstrFromUtf8(std::string_view utf8);

// Frees a BSTR made by AllocBstr; null is ignored.
void FreeBstr(BSTR text);

// Number of UTF-16 code units (byte length / 2); 0 for null.
uint32_t BstrLength(BSTR text);

// The code units of a BSTR (empty for null).
std::u16string_view BstrView(BSTR text);

}  // namespace corvane::platform
