#include "der_files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "platform/file_read.h"

namespace corvane::tool {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool LooksLikePem(const Bytes& content) {
    // PEM may follow explanatory text, as `openssl x509 -text` writes it.
    std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    return text.find("-----BEGIN ") != std::string_view::npos;
}

// Blocks of a PEM text in order, as (label, DER).
std::vector<std::pair<std::string, Bytes>> PemBlocks(const Bytes& content) {
    std::vector<std::pair<std::string, Bytes>> blocks;
    BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) return blocks;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        blocks.emplace_back(name, Bytes(data, data + length));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return blocks;
}

}  // namespace

Bytes ReadFileBytes(const std::string& path) {
    if (path == "-") {
        Bytes content;
        char buf[4096];
        while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
            content.insert(content.end(), buf, buf + std::cin.gcount());
            if (content.size() > kMaxInputFile)
                throw InputError{"standard input holds more than " + std::to_string(kMaxInputFile) +
                                 " bytes"};
        }
        if (std::cin.bad()) throw InputError{"cannot read standard input"};
        return content;
    }
    // A file named on the command line is followed through links: the user
    // chose it. It is never waited on (a FIFO is refused) nor read unbounded.
    Bytes content;
    const platform::FileCheck check =
        platform::ReadRegularFile(path.c_str(), kMaxInputFile, platform::Links::Follow, &content);
    if (check.problem != platform::FileProblem::None)
        throw InputError{path + " " + platform::DescribeFileProblem(check, kMaxInputFile)};
    return content;
}

Bytes Base64Decode(std::string_view text, const std::string& what) {
    std::string clean;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        clean.push_back(c);
    }
    if (clean.empty() || clean.size() % 4 != 0) throw InputError{what + ": not Base64 text"};
    Bytes out(clean.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0) throw InputError{what + ": not Base64 text"};
    // EVP_DecodeBlock counts padding as zero bytes; drop them.
    size_t pad = 0;
    if (clean.back() == '=') ++pad;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string Base64Encode(const Bytes& der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(),
                            static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool ParseInputForm(std::string_view text, InputForm* form) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "auto")
        *form = InputForm::Auto;
    else if (lower == "pem")
        *form = InputForm::Pem;
    else if (lower == "der")
        *form = InputForm::Der;
    else if (lower == "base64")
        *form = InputForm::Base64;
    else
        return false;
    return true;
}

Bytes DecodeDerObject(const Bytes& content, std::initializer_list<std::string_view> labels,
                      const std::string& what, InputForm form) {
    if (content.empty()) throw InputError{what + ": empty file"};
    const bool pem = form == InputForm::Pem || (form == InputForm::Auto && LooksLikePem(content));
    if (pem) {
        for (auto& [name, der] : PemBlocks(content)) {
            for (std::string_view label : labels) {
                if (name == label) return der;
            }
        }
        std::string wanted;
        for (std::string_view label : labels) {
            wanted += wanted.empty() ? "" : " or ";
            wanted += label;
        }
        throw InputError{what + ": no PEM block " + wanted};
    }
    if (form == InputForm::Der || (form == InputForm::Auto && content[0] == 0x30)) {
        if (content[0] != 0x30)
            throw InputError{what + ": not DER (it does not start with a SEQUENCE)"};
        return content;
    }
    return Base64Decode(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), what);
}

std::vector<Bytes> DecodeCertificates(const Bytes& content, const std::string& what,
                                      InputForm form) {
    if (form == InputForm::Der || form == InputForm::Base64 ||
        (form == InputForm::Auto && !LooksLikePem(content)))
        return {DecodeDerObject(content, {}, what, form)};
    std::vector<Bytes> certs;
    for (auto& [name, der] : PemBlocks(content)) {
        if (name == "CERTIFICATE" || name == "X509 CERTIFICATE") certs.push_back(std::move(der));
    }
    if (certs.empty()) throw InputError{what + ": no PEM block CERTIFICATE"};
    return certs;
}

std::string PemEncode(const Bytes& der, const std::string& label) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio(bio.get(), label.c_str(), "", der.data(),
                              static_cast<long>(der.size())) <= 0) {
        throw InputError{"cannot encode " + label + " as PEM"};
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace corvane::tool
