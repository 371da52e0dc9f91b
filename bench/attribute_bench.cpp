// The attribute query end to end against the same results computed with
// OpenSSL alone, over the Base64 of every certificate of the system corpus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cert_corpus.h"
#include "corvane/keyinf.h"
#include "crypto/curve_groups.h"
#include "runtime/runtime.h"

namespace {

// Base64 (no line breaks) of each certificate that the query accepts.
const std::vector<std::string>& CorpusText() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const std::vector<uint8_t>& der : corvane::testsupport::LoadCertificateDirectory()) {
            const int len = static_cast<int>(der.size());
            std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
            text.resize(static_cast<size_t>(
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der.data(), len)));
            char serial[256], subject[8192], issuer[8192], after[16], before[16];
            int32_t days = 0;
            // Only what both sides decode is measured.
            if (GetCertAttribute(text.data(), static_cast<int32_t>(text.size()), serial, subject,
                                 issuer, after, before, &days) == 0)
                out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

void Counters(benchmark::State& state, size_t certs) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * certs));
    state.counters["certs"] = static_cast<double>(certs);
}

// The library's query, as a client calls it while holding TzInitialize.
void CertAttributeOwn(benchmark::State& state, bool hold) {
    const auto& texts = CorpusText();
    if (texts.empty()) return state.SkipWithError("no certificates in /etc/ssl/certs");
    if (hold && TzInitialize() != 0) return state.SkipWithError("TzInitialize failed");
    char serial[256], subject[8192], issuer[8192], after[16], before[16];
    int32_t days = 0;
    for (auto _ : state) {
        for (const std::string& t : texts) {
            if (GetCertAttribute(t.data(), static_cast<int32_t>(t.size()), serial, subject, issuer,
                                 after, before, &days) != 0) {
                state.SkipWithError("GetCertAttribute failed");
                break;
            }
            benchmark::DoNotOptimize(subject);
            benchmark::DoNotOptimize(days);
        }
    }
    if (hold) (void)TzUninitialize();
    Counters(state, texts.size());
}

// "YYYYMMDD hhmmss" of an ASN1_TIME in local time.
bool LocalText(const ASN1_TIME* t, char (&out)[16]) {
    tm utc{};
    if (ASN1_TIME_to_tm(t, &utc) != 1) return false;
    const time_t secs = timegm(&utc);
    tm local{};
    if (!localtime_r(&secs, &local)) return false;
    auto u = [](int v, unsigned m) { return static_cast<unsigned>(v) % m; };
    std::snprintf(out, sizeof out, "%04u%02u%02u %02u%02u%02u", u(local.tm_year + 1900, 10000),
                  u(local.tm_mon + 1, 100), u(local.tm_mday, 100), u(local.tm_hour, 100),
                  u(local.tm_min, 100), u(local.tm_sec, 100));
    return true;
}

// The same fields with OpenSSL alone.
void CertAttributeOpenssl(benchmark::State& state) {
    const auto& texts = CorpusText();
    if (texts.empty()) return state.SkipWithError("no certificates in /etc/ssl/certs");
    BIO* bio = BIO_new(BIO_s_mem());
    std::vector<unsigned char> der;
    char serial[256], after[16], before[16];
    const unsigned long flags =
        (XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT) &
        ~ASN1_STRFLGS_ESC_MSB;
    for (auto _ : state) {
        for (const std::string& t : texts) {
            der.resize(t.size());
            const int n =
                EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(t.data()),
                                static_cast<int>(t.size()));
            // EVP_DecodeBlock counts the bytes of the "=" padding too.
            long len =
                n - (t.size() > 0 && t.back() == '=') - (t.size() > 1 && t[t.size() - 2] == '=');
            const unsigned char* p = der.data();
            X509* x = n > 0 ? d2i_X509(nullptr, &p, len) : nullptr;
            if (!x) {
                state.SkipWithError("d2i_X509 failed");
                break;
            }
            const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
            const unsigned char* sd = ASN1_STRING_get0_data(sn);
            const int sl = ASN1_STRING_length(sn);
            unsigned char content[130];
            size_t cl = 0;
            if (sl == 0 || (sd[0] & 0x80)) content[cl++] = 0;
            if (sl > 0 && static_cast<size_t>(sl) <= sizeof content - 1) {
                std::memcpy(content + cl, sd, static_cast<size_t>(sl));
                cl += static_cast<size_t>(sl);
            }
            size_t hexLen = 0;
            (void)OPENSSL_buf2hexstr_ex(serial, sizeof serial, &hexLen, content, cl, '\0');
            (void)BIO_reset(bio);
            X509_NAME_print_ex(bio, X509_get_subject_name(x), 0, flags);
            (void)BIO_write(bio, "", 1);
            X509_NAME_print_ex(bio, X509_get_issuer_name(x), 0, flags);
            (void)BIO_write(bio, "", 1);
            if (!LocalText(X509_get0_notAfter(x), after) ||
                !LocalText(X509_get0_notBefore(x), before))
                state.SkipWithError("time failed");
            int day = 0, sec = 0;
            (void)ASN1_TIME_diff(&day, &sec, nullptr, X509_get0_notAfter(x));
            const int64_t total = int64_t{day} * 86400 + sec;
            const int64_t q = total / 86400;
            int32_t days = static_cast<int32_t>(total > 0 ? q + 1 : q - 1);
            benchmark::DoNotOptimize(serial);
            benchmark::DoNotOptimize(days);
            X509_free(x);
        }
    }
    BIO_free(bio);
    Counters(state, texts.size());
}

// What a call without a TzInitialize reference adds: one start and stop of
// the runtime, and with a curve the first use of its group.
void RuntimeStartStop(benchmark::State& state, uint32_t curve) {
    for (auto _ : state) {
        if (!corvane::Ok(corvane::runtime::RuntimeStart())) {
            state.SkipWithError("start failed");
            break;
        }
        if (curve) benchmark::DoNotOptimize(corvane::crypto::CurveGroupTable(curve));
        if (!corvane::Ok(corvane::runtime::RuntimeStop())) {
            state.SkipWithError("stop failed");
            break;
        }
    }
}

// With a TzInitialize reference held, as a client does; and without, so
// that each call starts and stops the runtime itself. OpenSSL has nothing to
// start per call: the same work stands against both, under each pair's name.
BENCHMARK_CAPTURE(CertAttributeOwn, held, true)->Name("BM_CertAttribute/own");
BENCHMARK_CAPTURE(CertAttributeOwn, alone, false)->Name("BM_CertAttributeUninitialised/own");
BENCHMARK(CertAttributeOpenssl)->Name("BM_CertAttribute/openssl");
BENCHMARK(CertAttributeOpenssl)->Name("BM_CertAttributeUninitialised/openssl");
BENCHMARK_CAPTURE(RuntimeStartStop, none, 0)->Name("BM_RuntimeStartStop");
BENCHMARK_CAPTURE(RuntimeStartStop, sm2, 0x002)->Name("BM_RuntimeStartStopSm2Group");

}  // namespace
