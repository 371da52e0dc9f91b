#include "asn1/buffer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "base/out_room.h"

namespace corvane::asn1 {

Status CopyOut(const void* bytes, uint32_t n, void* out, uint32_t* length) {
    CORVANE_TRY(CheckOutRoom(out, n, length));
    if (out && n) {
        if (!bytes) return Status::InvalidArgument;
        std::memcpy(out, bytes, n);
    }
    *length = n;
    return Status::Ok;
}

Status CopyTextOut(const char* text, uint32_t n, char* out, uint32_t* length) {
    if (!length) return Status::InvalidArgument;
    if (n == UINT32_MAX) return Status::BadLength;
    uint32_t given = *length;
    *length = n + 1;
    if (!out) return Status::Ok;
    if (given < n + 1) return Status::BufferTooSmall;
    if (n) {
        if (!text) return Status::InvalidArgument;
        std::memcpy(out, text, n);
    }
    out[n] = '\0';
    return Status::Ok;
}

Status CopyBounded(void* dest, size_t capacity, const void* source, size_t n) {
    if (n == 0) return Status::Ok;
    if (!dest) return Status::InvalidArgument;
    if (!source) {
        std::memset(dest, 0, capacity);
        return Status::BadData;
    }
    if (capacity < n) {
        std::memset(dest, 0, capacity);
        return Status::BadLength;
    }
    std::memmove(dest, source, n);
    return Status::Ok;
}

bool CopyBoundedOk(void* dest, size_t capacity, const void* source, size_t n) {
    return CopyBounded(dest, capacity, source, n) == Status::Ok;
}

Status MemAlloc(uint8_t** out, const void* initial, size_t size) {
    if (!out) return Status::InvalidArgument;
    auto* p = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!p) return Status::NoMemory;
    if (initial && size)
        std::memcpy(p, initial, size);
    else
        std::memset(p, 0, size ? size : 1);
    *out = p;
    return Status::Ok;
}

void MemRelease(uint8_t** ref) {
    if (!ref || !*ref) return;
    std::free(*ref);
    *ref = nullptr;
}

Status MemGrow(uint8_t** buffer, size_t* size, size_t wanted) {
    if (!buffer || !size || wanted == 0) return Status::InvalidArgument;
    if (!*buffer) {
        auto* p = static_cast<uint8_t*>(std::calloc(wanted, 1));
        if (!p) return Status::NoMemory;
        *buffer = p;
        *size = wanted;
        return Status::Ok;
    }
    if (*size >= wanted) return Status::Ok;
    auto* p = static_cast<uint8_t*>(std::realloc(*buffer, wanted));
    if (!p) return Status::NoMemory;
    std::memset(p, 0, wanted);
    *buffer = p;
    *size = wanted;
    return Status::Ok;
}

void MemFill(void* buffer, uint8_t value, size_t n) {
    if (!buffer || n == 0) return;
    if (value == 0) {
        OPENSSL_cleanse(buffer, n);
        return;
    }
    volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
    do {
        for (size_t i = 0; i < n; ++i) p[i] = value;
    } while (p[0] != value);
}

bool TextCopyBounded(char* dest, size_t capacity, const char* text) {
    if (!dest || !text || capacity == 0) return false;
    size_t i = 0;
    for (; i + 1 < capacity && text[i]; ++i) dest[i] = text[i];
    dest[i] = '\0';
    return text[i] == '\0';
}

bool TextAppendBounded(char* dest, size_t capacity, const char* text) {
    if (!dest || capacity == 0) return false;
    // The end of dest is searched within its capacity only: an unterminated
    // dest is full.
    const void* end = std::memchr(dest, 0, capacity);
    if (!end) return false;
    size_t used = static_cast<size_t>(static_cast<const char*>(end) - dest);
    if (!text || !*text) return true;
    if (used + 1 >= capacity) return false;
    return TextCopyBounded(dest + used, capacity - used, text);
}

int TextCompareNoCase(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    for (;; ++a, ++b) {
        int ca = std::tolower(static_cast<unsigned char>(*a));
        int cb = std::tolower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int TextCompare(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    int r = std::strcmp(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int TextCompareNoCaseN(const char* a, size_t n, const char* b, size_t m) {
    bool aEmpty = !a || n == 0;
    bool bEmpty = !b || m == 0;
    if (aEmpty) return bEmpty ? 0 : -1;
    if (bEmpty) return 1;
    size_t k = n < m ? n : m;
    for (size_t i = 0; i < k; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
    }
    // n - m, kept within int.
    if (n >= m) return static_cast<int>(n - m > INT32_MAX ? INT32_MAX : n - m);
    return -static_cast<int>(m - n > INT32_MAX ? INT32_MAX : m - n);
}

char* TextTokenize(char* text, const char* delimiters, char** cursor) {
    if (!cursor) return nullptr;
    char* p = text ? text : *cursor;
    if (!p) return nullptr;
    if (!delimiters) delimiters = "";
    p += std::strspn(p, delimiters);
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* token = p;
    p += std::strcspn(p, delimiters);
    if (*p) *p++ = '\0';
    *cursor = p;
    return token;
}

size_t TextLength(const char* text) { return text ? std::strlen(text) : 0; }

}  // namespace corvane::asn1
