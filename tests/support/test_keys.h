// RSA key pairs for tests. Making them is most of the run time of many tests
// (seconds for 4096 bits on i386, far more under valgrind), and what those
// tests check does not depend on a key being new. So the n-th key of a size
// that a process asks for is made once per build tree and kept as
// <build>/test-keys/rsa-<bits>-<n>.pem; the keys one process gets are still
// distinct from each other. The key pairs the software key holds for its
// users and devices are never taken from here: it makes them itself.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#ifndef CORVANE_BUILD_DIR
#error "CORVANE_BUILD_DIR must name the build tree"
#endif

namespace corvane::testsupport {

// <build>/test-keys/NAME
inline std::string KeptPath(const std::string& name) {
    return std::string(CORVANE_BUILD_DIR) + "/test-keys/" + name;
}

// Puts a file into test-keys: write(temp) writes it aside, and it is renamed
// into place, so that a process running at the same time never reads half of
// it. What cannot be kept is still good for the process that made it.
template <typename Write>
void Keep(const std::string& name, Write write) {
    static std::atomic<unsigned> serial{0};
    std::error_code ec;
    std::filesystem::create_directories(KeptPath(""), ec);
    std::filesystem::permissions(KeptPath(""), std::filesystem::perms::owner_all, ec);
    const std::string temp =
        KeptPath(name) + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    if (write(temp)) std::filesystem::rename(temp, KeptPath(name), ec);
    std::filesystem::remove(temp, ec);
}

// A new reference the caller frees; null when OpenSSL cannot make the key.
inline EVP_PKEY* NewRsaTestKey(int bits) {
    static std::mutex mutex;
    static std::map<int, int> issued;
    int n;
    {
        std::lock_guard<std::mutex> lock(mutex);
        n = issued[bits]++;
    }
    const std::string name = "rsa-" + std::to_string(bits) + "-" + std::to_string(n) + ".pem";
    if (FILE* f = std::fopen(KeptPath(name).c_str(), "r")) {
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) == bits)
            return key;
        EVP_PKEY_free(key);  // damaged or foreign: made again below
    }
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (!key) return nullptr;
    Keep(name, [key](const std::string& temp) {
        FILE* f = std::fopen(temp.c_str(), "w");
        if (!f) return false;
        const bool written =
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        return std::fclose(f) == 0 && written;
    });
    return key;
}

// The software key's manufacturer CA for a new test store. Making one is an
// RSA-2048 key generation inside the key, most of what a test on a fresh
// store costs; so a store of this build tree keeps its CA in
// <build>/test-keys/softkey-ca and later stores start with a copy.
// SeedSoftKeyStore goes before the store is first used, KeepSoftKeyCa once
// it has made its CA; a store left unseeded makes its own.
inline void SeedSoftKeyStore(const std::string& store) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(KeptPath("softkey-ca"), ec)) return;
    std::filesystem::create_directories(store, ec);
    // The key refuses a store others can write, whatever the umask.
    std::filesystem::permissions(store, std::filesystem::perms::owner_all, ec);
    std::filesystem::copy_file(KeptPath("softkey-ca"), store + "/ca",
                               std::filesystem::copy_options::skip_existing, ec);
}

inline void KeepSoftKeyCa(const std::string& store) {
    std::error_code ec;
    if (std::filesystem::exists(KeptPath("softkey-ca"), ec)) return;
    Keep("softkey-ca", [&store](const std::string& temp) {
        std::error_code copied;
        return std::filesystem::copy_file(store + "/ca", temp, copied);
    });
}

}  // namespace corvane::testsupport
