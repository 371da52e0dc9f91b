// The certificate codec against OpenSSL over the same inputs: certificate
// decoding with the fields the library reads, Base64 both ways, DER trees.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "asn1/base64.h"
#include "asn1/der.h"
#include "asn1/time.h"
#include "asn1/x509.h"
#include "cert_corpus.h"
#include "test_certs.h"

namespace {

using namespace corvane;
using Bytes = std::vector<uint8_t>;

// The system's CA certificates, or a few made here when there are none.
const std::vector<Bytes>& Certificates() {
    // Built once, on the first call, and shared by the certificate and DER benchmarks. Each of
    // them calls this ahead of its timing loop, so loading and filtering are not measured.
    static const std::vector<Bytes> certs = [] {
        std::vector<Bytes> out;
        for (Bytes& der : testsupport::LoadCertificateDirectory()) {
            asn1::ParsedCertificate pc{};
            // Only what both sides decode is measured.
            if (asn1::ParseCertificate(der.data(), static_cast<uint32_t>(der.size()), nullptr, 0,
                                       &pc) == Status::Ok)
                out.push_back(std::move(der));
        }
        if (out.empty()) {
            // A single P-256 key signs the whole fallback set, as the certificates differ only in
            // the number below.
            EvpPkeyPtr key = testing::NewEcKey("P-256");
            const int64_t now = testing::Now();
            for (uint8_t i = 0; i < 8; ++i) {
                // The two-byte number runs from 03 E8 to 03 EF as i goes from 0 to 7, that is 1000
                // to 1007, so no two certificates are equal. E8 + 7 = EF does not carry, which is
                // why only the low byte changes.
                const testing::CertSpec spec{{{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
                                              {"2.5.4.10", V_ASN1_UTF8STRING, "Test Bank"},
                                              {"2.5.4.3", V_ASN1_UTF8STRING, "Bench"}},
                                             {},
                                             {0x03, static_cast<uint8_t>(0xE8 + i)},
                                             now,
                                             now + 365 * 86400};
                Bytes der = testing::MakeCertificate(spec, key.get(), key.get());
                // An empty result is dropped, so the fallback can hold fewer than eight entries.
                if (!der.empty()) out.push_back(std::move(der));
            }
        }
        return out;
    }();
    return certs;
}

// Sums the encoded sizes. The benchmarks call it after their loops to turn iterations into bytes,
// since one iteration walks the whole corpus.
size_t TotalBytes(const std::vector<Bytes>& v) {
    size_t n = 0;
    for (const Bytes& b : v) n += b.size();
    return n;
}

void CertParseOwn(benchmark::State& state) {
    const auto& certs = Certificates();
    uint8_t serial[64];
    // Two digits for each serial byte and one character more: 2 * 64 + 1 = 129.
    char serialHex[2 * sizeof serial + 1];
    char subject[4096];
    char issuer[4096];
    char before[asn1::kTimeTextSize];
    char after[asn1::kTimeTextSize];
    for (auto _ : state) {
        for (const Bytes& der : certs) {
            asn1::ParsedCertificate pc{};
            if (asn1::ParseCertificate(der.data(), static_cast<uint32_t>(der.size()), nullptr, 0,
                                       &pc) != Status::Ok)
                state.SkipWithError("parse failed");
            // The length goes in as the room of the buffer and is then used as the count of bytes
            // to print, so it is set again for each certificate.
            uint32_t n = sizeof serial;
            if (asn1::CertSerialBytes(pc.serial, serial, &n) == Status::Ok)
                asn1::HexEncodeUpper(serial, n, serialHex);
            // Both lengths start from the full buffer size for each certificate, as above. The
            // statuses are discarded: a name that cannot be written does not end the run.
            uint32_t sn = sizeof subject;
            uint32_t in = sizeof issuer;
            (void)asn1::CertNameText(pc.subject, subject, &sn);
            (void)asn1::CertNameText(pc.issuer, issuer, &in);
            uint32_t bn = sizeof before;
            uint32_t an = sizeof after;
            (void)asn1::CertValidityText(pc.validity, before, &bn, after, &an);
            // The texts are not used otherwise; this keeps the compiler from dropping the work
            // that fills them.
            benchmark::DoNotOptimize(serialHex);
            benchmark::DoNotOptimize(subject);
            benchmark::DoNotOptimize(issuer);
            benchmark::DoNotOptimize(after);
        }
    }
    // An iteration counts as one item per certificate, so the item rate is certificates per second
    // whatever the corpus size.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * certs.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(certs)));
}

void CertParseOpenssl(benchmark::State& state) {
    const auto& certs = Certificates();
    // One memory BIO serves the whole run. It is reset for each certificate, or the printed names
    // would pile up and the buffer would grow with every iteration.
    BIO* bio = BIO_new(BIO_s_mem());
    for (auto _ : state) {
        for (const Bytes& der : certs) {
            // d2i_X509 moves the pointer it is given past what it read, so it gets a copy.
            const unsigned char* p = der.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (!x) {
                state.SkipWithError("d2i_X509 failed");
                break;
            }
            // The serial becomes hex by way of a BIGNUM. Both the number and the string are
            // allocated here and must be freed each time, so the allocations are part of the
            // measured cost.
            BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
            char* hex = BN_bn2hex(bn);
            benchmark::DoNotOptimize(hex);
            OPENSSL_free(hex);
            BN_free(bn);
            (void)BIO_reset(bio);
            // The two names are written one after the other and never read back; only the
            // formatting is wanted.
            X509_NAME_print_ex(bio, X509_get_subject_name(x), 0, XN_FLAG_ONELINE);
            X509_NAME_print_ex(bio, X509_get_issuer_name(x), 0, XN_FLAG_ONELINE);
            tm before{};
            tm after{};
            // The times are only split into calendar fields; no text is made of them here.
            ASN1_TIME_to_tm(X509_get0_notBefore(x), &before);
            ASN1_TIME_to_tm(X509_get0_notAfter(x), &after);
            benchmark::DoNotOptimize(before);
            benchmark::DoNotOptimize(after);
            // The serial, names and times came from get0 and get calls that point into x, so it is
            // freed after their last use.
            X509_free(x);
        }
    }
    BIO_free(bio);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * certs.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(certs)));
}

Bytes RandomBytes(size_t n) {
    // The size is the seed, so equal sizes give equal bytes and both sides of a pair work on the
    // same input.
    std::mt19937 rng(static_cast<unsigned>(n));
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

std::string EncodedText(size_t n) {
    Bytes b = RandomBytes(n);
    // The string first has the full room the encoder may ask for and is then cut to the length
    // returned. Padded Base64 turns 1024 bytes into 342 groups of four, 1368 characters.
    std::string text(asn1::Base64EncodedRoom(n), '\0');
    text.resize(asn1::Base64EncodePadded(b.data(), n, text.data(), text.size()));
    return text;
}

// Arguments are the size of the decoded data.
void Base64DecodeOwn(benchmark::State& state) {
    auto n = static_cast<size_t>(state.range(0));
    std::string text = EncodedText(n);
    Bytes out(asn1::Base64DecodedRoom(text.size()));
    for (auto _ : state) {
        size_t got = asn1::Base64DecodeStrict(text.data(), text.size(), out.data(), out.size());
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts Base64 characters read, not bytes produced: 1368 per iteration for the
    // argument 1024. The OpenSSL twin counts the same way, which keeps the two comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Base64DecodeOpenssl(benchmark::State& state) {
    auto n = static_cast<size_t>(state.range(0));
    std::string text = EncodedText(n);
    Bytes out(asn1::Base64DecodedRoom(text.size()));
    for (auto _ : state) {
        // EVP_DecodeBlock writes three bytes for every four characters, padding included: 1368
        // characters give 1026, not 1024. The count is therefore only kept alive and not compared
        // with n.
        int got = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Base64EncodeOwn(benchmark::State& state) {
    auto n = static_cast<size_t>(state.range(0));
    Bytes b = RandomBytes(n);
    std::string out(asn1::Base64EncodedRoom(n), '\0');
    for (auto _ : state) {
        size_t got = asn1::Base64EncodePadded(b.data(), n, out.data(), out.size());
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(out.data());
    }
    // Encoding counts the raw input bytes, unlike decoding, which counts text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Base64EncodeOpenssl(benchmark::State& state) {
    auto n = static_cast<size_t>(state.range(0));
    Bytes b = RandomBytes(n);
    std::vector<unsigned char> out(asn1::Base64EncodedRoom(n));
    for (auto _ : state) {
        // EVP_EncodeBlock puts a NUL after the text, so the buffer needs one byte beyond the
        // characters themselves.
        int got = EVP_EncodeBlock(out.data(), b.data(), static_cast<int>(n));
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void DerParseOwn(benchmark::State& state) {
    const auto& certs = Certificates();
    for (auto _ : state) {
        for (const Bytes& der : certs) {
            // Each tree is built and released within the iteration, so the time covers both, and
            // no tree outlives its turn.
            asn1::DerNode* root = nullptr;
            if (asn1::DerParse(der.data(), static_cast<uint32_t>(der.size()), &root) != Status::Ok)
                state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(root);
            asn1::DerFree(&root);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * certs.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(certs)));
}

BENCHMARK(CertParseOwn)->Name("BM_CertParse/own");
BENCHMARK(CertParseOpenssl)->Name("BM_CertParse/openssl");
// Neither size is a multiple of three (both leave a remainder of 1), so the texts end in "==" and
// the padding path is run too.
BENCHMARK(Base64DecodeOwn)->Name("BM_Base64Decode/own")->Arg(1024)->Arg(65536);
BENCHMARK(Base64DecodeOpenssl)->Name("BM_Base64Decode/openssl")->Arg(1024)->Arg(65536);
BENCHMARK(Base64EncodeOwn)->Name("BM_Base64Encode/own")->Arg(1024)->Arg(65536);
BENCHMARK(Base64EncodeOpenssl)->Name("BM_Base64Encode/openssl")->Arg(1024)->Arg(65536);
BENCHMARK(DerParseOwn)->Name("BM_DerParse/own");

}  // namespace
