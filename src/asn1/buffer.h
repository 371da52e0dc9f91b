// Buffer and text helpers behind every result the codec hands back: the two
// copy-out rules, bounded copies, owned scratch buffers and small text tools.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

namespace corvane::asn1 {

// Copy-out rule: no length reference -> InvalidArgument; out given with
// *length < n -> *length = n, BufferTooSmall; else copies n bytes (none
// without out) and sets *length = n.
Status CopyOut(const void* bytes, uint32_t n, void* out, uint32_t* length);
// Text copy-out rule: as CopyOut for n + 1 bytes, *length = n + 1 before the
// check, the copy ends with a terminating zero.
Status CopyTextOut(const char* text, uint32_t n, char* out, uint32_t* length);

// Copies n bytes into dest of capacity bytes. n = 0: Ok, nothing done;
// dest absent: InvalidArgument; source absent: dest zero-filled, BadData;
// capacity < n: dest zero-filled, BadLength.
Status CopyBounded(void* dest, size_t capacity, const void* source, size_t n);
// CopyBounded as true on success, false on any failure.
bool CopyBoundedOk(void* dest, size_t capacity, const void* source, size_t n);

// New heap buffer of size bytes holding a copy of initial (or zeros);
// release with MemRelease. No reference: InvalidArgument; NoMemory.
Status MemAlloc(uint8_t** out, const void* initial, size_t size);
// Frees *ref and clears it; absent reference or buffer: nothing.
void MemRelease(uint8_t** ref);
// Makes *buffer at least wanted bytes; a reallocated buffer is zero-filled
// as a whole (old contents are not kept). NoMemory keeps the old buffer.
Status MemGrow(uint8_t** buffer, size_t* size, size_t wanted);

// Sets n bytes to value; the write cannot be dropped by the optimiser.
void MemFill(void* buffer, uint8_t value, size_t n);

// Copies at most capacity - 1 characters and a zero; true when all fit.
// Absent arguments or capacity 0: false, nothing written.
bool TextCopyBounded(char* dest, size_t capacity, const char* text);
// Appends what fits before dest's last byte and terminates; true when all
// fit (an empty text too); false when dest already fills its capacity.
bool TextAppendBounded(char* dest, size_t capacity, const char* text);
// Case-insensitive compare, absent text counted as empty; 0 when equal.
int TextCompareNoCase(const char* a, const char* b);
// Byte-wise compare, absent counted as empty: -1, 0 or 1.
int TextCompare(const char* a, const char* b);
// Compares the first min(n, m) bytes ignoring case: first difference as
// (a byte - b byte), else n - m. Absent or empty a: -1 (0 if b is too);
// absent or empty b: 1.
int TextCompareNoCaseN(const char* a, size_t n, const char* b, size_t m);
// Next token of text (or, with text absent, from *cursor) after skipping
// delimiters; the delimiter ending it is overwritten by a zero. No token: null.
char* TextTokenize(char* text, const char* delimiters, char** cursor);
// Length of text; 0 for an absent text.
size_t TextLength(const char* text);

}  // namespace corvane::asn1
