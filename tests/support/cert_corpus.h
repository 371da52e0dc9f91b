// The system's certificate corpus for tests and benchmarks: the DER of every
// PEM certificate file in a directory, in name order.
#pragma once

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::testsupport {

inline constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// The first certificate of each *.pem and *.crt file (the directory also
// holds hash links to them), each distinct certificate once; files that hold
// no certificate are passed over. Empty when dir is absent.
inline std::vector<std::vector<uint8_t>> LoadCertificateDirectory(
    const std::string& dir = kSystemCertDir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".pem" || ext == ".crt") names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    // Keyed by text: GCC 12 at -O3 warns falsely on comparing byte vectors.
    std::set<std::string> seen;
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& name : names) {
        FILE* f = std::fopen(name.c_str(), "r");
        if (!f) continue;
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (!x) continue;
        unsigned char* der = nullptr;
        const int len = i2d_X509(x, &der);
        if (len > 0) {
            std::vector<uint8_t> bytes(der, der + len);
            if (seen.emplace(bytes.begin(), bytes.end()).second) out.push_back(std::move(bytes));
        }
        OPENSSL_free(der);
        X509_free(x);
    }
    return out;
}

}  // namespace corvane::testsupport
