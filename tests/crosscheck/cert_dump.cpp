// GetCertAttribute over every certificate file below the given directories,
// one line each, as a client of the library's public header sees it:
//   corvane-cert-dump DIR...
// A line is the file's path below its directory, the result in hex and, on
// success, the serial, subject, issuer, not-after, not-before and days left,
// separated by tabs; bytes outside printable ASCII are written as \xNN. The
// Linux library and the Windows DLL are compared with it (crosscheck.py).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/keyinf.h"

namespace {

namespace fs = std::filesystem;

std::string Base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 |
                           uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kDigits[(v >> s) & 63]);
    }
    if (i < bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out.push_back(kDigits[v >> 18]);
        out.push_back(kDigits[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The Base64 text of the file's first certificate: the lines of its first
// PEM certificate joined, or the DER file encoded. Empty for other PEM.
std::string CertificateText(const std::string& file) {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const size_t at = file.find(begin);
    if (at == std::string::npos)
        return file.rfind("-----BEGIN", 0) == 0 ? std::string() : Base64(file);
    const size_t end = file.find("-----END", at);
    std::string text;
    for (char c : file.substr(at + begin.size(), end - at - begin.size()))
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') text.push_back(c);
    return text;
}

std::string Shown(const char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c > 0x7E || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void Dump(const fs::path& root, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string text = CertificateText(bytes);
    if (text.empty()) return;
    const size_t room = 8 * text.size() + 64;
    std::vector<char> serial(room, 0), subject(room, 0), issuer(room, 0), after(32, 0),
        before(32, 0);
    int32_t days = 0;
    const uint32_t status =
        GetCertAttribute(text.data(), static_cast<int32_t>(text.size()), serial.data(),
                         subject.data(), issuer.data(), after.data(), before.data(), &days);
    std::string line = file.lexically_relative(root).generic_string();
    char code[16];
    std::snprintf(code, sizeof code, "\t%08X", status);
    line += code;
    if (status == 0) {
        line += "\t" + Shown(serial.data(), std::string(serial.data()).size());
        line += "\t" + Shown(subject.data(), std::string(subject.data()).size());
        line += "\t" + Shown(issuer.data(), std::string(issuer.data()).size());
        line += "\t" + Shown(after.data(), 15) + "\t" + Shown(before.data(), 15);
        line += "\t" + std::to_string(days);
    }
    std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const fs::path root(argv[i]);
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string ext = it->path().extension().string();
            if ((ext == ".pem" || ext == ".crt" || ext == ".cer" || ext == ".der") &&
                it->is_regular_file(ec))
                files.push_back(it->path());
        }
        if (ec) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 1;
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) Dump(root, f);
    }
    return 0;
}
