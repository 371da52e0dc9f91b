// How the parsers grow with their input: Google Benchmark fits each series
// (BigO, RMS in the output) and the fit must come out O(N).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "asn1/base64.h"
#include "asn1/der.h"
#include "asn1/names.h"

namespace {

using namespace corvane;
using Bytes = std::vector<uint8_t>;

void PutTlv(Bytes* out, uint8_t tag, const Bytes& content) {
    out->push_back(tag);
    const size_t n = content.size();
    if (n < 0x80) {
        out->push_back(static_cast<uint8_t>(n));
    } else {
        int k = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x1000000 ? 3 : 4;
        out->push_back(static_cast<uint8_t>(0x80 | k));
        for (int i = k - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    out->insert(out->end(), content.begin(), content.end());
}

// A SEQUENCE of about `size` bytes of small records, the shape of a
// certificate's insides: SEQUENCE { INTEGER, OCTET STRING, SEQUENCE { OID } }.
Bytes DerOfSize(size_t size) {
    std::mt19937 rng(static_cast<unsigned>(size));
    Bytes items;
    while (items.size() + 40 < size) {
        Bytes rec, oid, octets(8 + rng() % 16);
        for (auto& b : octets) b = static_cast<uint8_t>(rng());
        PutTlv(&rec, 0x02, {0x01, static_cast<uint8_t>(rng() & 0x7F)});
        PutTlv(&rec, 0x04, octets);
        PutTlv(&oid, 0x06, {0x55, 0x04, 0x03});
        PutTlv(&rec, 0x30, oid);
        PutTlv(&items, 0x30, rec);
    }
    Bytes out;
    PutTlv(&out, 0x30, items);
    return out;
}

void DerParseGrowth(benchmark::State& state) {
    const Bytes der = DerOfSize(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        asn1::DerNode* root = nullptr;
        if (asn1::DerParse(der.data(), static_cast<uint32_t>(der.size()), &root) != Status::Ok)
            return state.SkipWithError("DerParse failed");
        benchmark::DoNotOptimize(root);
        asn1::DerFree(&root);
    }
    state.SetComplexityN(static_cast<int64_t>(der.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

// A Name of `count` RDNs, each one commonName of 8 to 23 letters.
Bytes NameOf(size_t count) {
    std::mt19937 rng(static_cast<unsigned>(count));
    Bytes rdns;
    for (size_t i = 0; i < count; ++i) {
        Bytes attr, set, value(8 + rng() % 16);
        for (auto& c : value) c = static_cast<uint8_t>('a' + rng() % 26);
        PutTlv(&attr, 0x06, {0x55, 0x04, 0x03});
        PutTlv(&attr, 0x0C, value);
        Bytes seq;
        PutTlv(&seq, 0x30, attr);
        PutTlv(&rdns, 0x31, seq);
    }
    Bytes out;
    PutTlv(&out, 0x30, rdns);
    return out;
}

void NameToTextGrowth(benchmark::State& state) {
    const Bytes der = NameOf(static_cast<size_t>(state.range(0)));
    asn1::DerNode* name = nullptr;
    if (asn1::DerParse(der.data(), static_cast<uint32_t>(der.size()), &name) != Status::Ok)
        return state.SkipWithError("DerParse failed");
    uint32_t size = 0;
    if (asn1::NameToText(name, nullptr, &size) != Status::Ok) {
        asn1::DerFree(&name);
        return state.SkipWithError("NameToText failed");
    }
    std::string text(size, '\0');
    for (auto _ : state) {
        uint32_t n = size;
        if (asn1::NameToText(name, text.data(), &n) != Status::Ok) {
            state.SkipWithError("NameToText failed");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    asn1::DerFree(&name);
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Base64DecodeGrowth(benchmark::State& state) {
    const size_t chars = static_cast<size_t>(state.range(0));
    Bytes raw(chars / 4 * 3);
    std::mt19937 rng(static_cast<unsigned>(chars));
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    std::string text(asn1::Base64EncodedRoom(raw.size()), '\0');
    text.resize(asn1::Base64EncodePadded(raw.data(), raw.size(), text.data(), text.size()));
    Bytes out(asn1::Base64DecodedRoom(text.size()));
    for (auto _ : state) {
        size_t got = asn1::Base64DecodeStrict(text.data(), text.size(), out.data(), out.size());
        if (got != raw.size()) return state.SkipWithError("Base64DecodeStrict failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetComplexityN(static_cast<int64_t>(text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(DerParseGrowth)
    ->Name("BM_DerParseGrowth/own")
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN);
BENCHMARK(NameToTextGrowth)
    ->Name("BM_NameToTextGrowth/own")
    ->RangeMultiplier(4)
    ->Range(1, 4096)
    ->Complexity(benchmark::oN);
BENCHMARK(Base64DecodeGrowth)
    ->Name("BM_Base64DecodeGrowth/own")
    ->RangeMultiplier(4)
    ->Range(64, 1 << 20)
    ->Complexity(benchmark::oN);

}  // namespace
