// Readers for the shared test-vector files: hex, NIST "Len/Msg/MD" and
// OpenSSL evp-test stanzas, Crypto++ "Name: value" records.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.h"

namespace corvane::testing {

using Record = std::map<std::string, std::string>;

inline std::string TestDataPath(const std::string& relative) {
    return std::string(CORVANE_TESTDATA) + "/" + relative;
}

inline bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
    }
    return true;
}

inline std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// "key = value" stanzas separated by blank lines; '#' lines skipped.
inline bool ReadStanzas(const std::string& path, std::vector<Record>* out) {
    std::vector<std::string> lines;
    if (!ReadLines(path, &lines)) return false;
    Record cur;
    for (const std::string& raw : lines) {
        std::string line = Trim(raw);
        if (line.empty()) {
            if (!cur.empty()) out->push_back(cur);
            cur.clear();
            continue;
        }
        if (line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        cur[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    if (!cur.empty()) out->push_back(cur);
    return true;
}

// A Crypto++ value: hex, a "quoted string", or r<N> "string" repeated N times.
inline std::vector<uint8_t> CryptoppValue(const std::string& v) {
    std::string s = Trim(v);
    size_t repeat = 1;
    if (!s.empty() && s[0] == 'r' && s.find('"') != std::string::npos) {
        repeat = std::stoul(s.substr(1, s.find(' ') - 1));
        s = Trim(s.substr(s.find(' ')));
    }
    if (!s.empty() && s[0] == '"') {
        std::string body = s.substr(1, s.rfind('"') - 1);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < repeat; ++i) out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    return Hex(s);
}

// Crypto++ records: fields carry over; each "Test:" line yields a record
// holding every field seen so far in the current Name.
inline bool ReadCryptopp(const std::string& path, std::vector<Record>* out) {
    std::vector<std::string> lines;
    if (!ReadLines(path, &lines)) return false;
    Record cur;
    std::string pending;
    for (const std::string& raw : lines) {
        std::string line = pending + raw;
        pending.clear();
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            pending = line + " ";
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
        if (key == "Name") cur.clear();
        cur[key] = value;
        if (key == "Test") out->push_back(cur);
    }
    return true;
}

#define CORVANE_REQUIRE_FILE(ok, path) \
    if (!(ok)) GTEST_SKIP() << "test vectors not found: " << (path)

}  // namespace corvane::testing
