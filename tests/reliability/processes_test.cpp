// Several processes on one software key: enrolments at once all succeed
// with a container and key pair each, and a process killed in the middle of
// an enrolment leaves the key usable by the next.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "enrolment_process.h"
#include "pause.h"
#include "softkey_env.h"

namespace corvane {
namespace {

namespace sk = enrol::softkey;
using reliability::EnrolmentProcess;

// One process's enrolment from start to end.
bool EnrolsInAProcess(const std::string& serial, const std::string& requestFile) {
    EnrolmentProcess child(serial, requestFile);
    child.Go();
    return child.Succeeded();
}

sk::Bytes Base64Decode(const std::string& text) {
    sk::Bytes out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The public key of a Base64 request whose self-signature verifies.
EvpPkeyPtr RequestKey(const std::string& file) {
    std::string text;
    std::ifstream(file) >> text;
    const sk::Bytes der = Base64Decode(text);
    const uint8_t* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) return nullptr;
    EvpPkeyPtr key(X509_REQ_get_pubkey(req));
    const bool signedByIt = key && X509_REQ_verify(req, key.get()) == 1;
    X509_REQ_free(req);
    return signedByIt ? std::move(key) : nullptr;
}

TEST(Processes, FourEnrolmentsAtOnceOnOneKey) {
    const std::string serial = "PROC-RSA-0001";
    sk::ScopedKey key(serial, CVSK_DEVICE_RSA2048);
    ASSERT_TRUE(key.ok());
    const size_t before = sk::Containers(serial).size();

    // All started first, then all told to go, so that the enrolments overlap.
    constexpr int kProcesses = 4;
    std::vector<std::unique_ptr<EnrolmentProcess>> children;
    std::vector<std::string> files;
    for (int i = 0; i < kProcesses; ++i) {
        files.push_back(sk::Root() + "/request-" + std::to_string(i));
        children.push_back(std::make_unique<EnrolmentProcess>(serial, files.back()));
        ASSERT_TRUE(children.back()->started()) << "process " << i;
    }
    for (auto& child : children) child->Go();
    for (int i = 0; i < kProcesses; ++i) EXPECT_TRUE(children[i]->Succeeded()) << "process " << i;

    // Exactly four new containers, each with its signature key pair, and
    // each request carries the key of one of them.
    const auto containers = sk::Containers(serial);
    ASSERT_EQ(containers.size(), before + kProcesses);
    std::set<std::string> names;
    std::vector<EvpPkeyPtr> pairKeys;
    for (size_t i = before; i < containers.size(); ++i) {
        names.insert(containers[i].name);
        EXPECT_EQ(containers[i].keyType[2], 1u) << containers[i].name;
        EXPECT_EQ(containers[i].keyBits[2], 1024u) << containers[i].name;
        pairKeys.push_back(sk::ContainerKey(serial, static_cast<uint32_t>(i)));
        ASSERT_TRUE(pairKeys.back()) << containers[i].name;
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses));
    std::vector<bool> used(pairKeys.size(), false);
    for (const std::string& file : files) {
        EvpPkeyPtr requestKey = RequestKey(file);
        ASSERT_TRUE(requestKey) << file;
        int matches = 0;
        for (size_t k = 0; k < pairKeys.size(); ++k) {
            if (!used[k] && EVP_PKEY_eq(requestKey.get(), pairKeys[k].get()) == 1) {
                used[k] = true;
                ++matches;
            }
        }
        EXPECT_EQ(matches, 1) << file;
    }
}

TEST(Processes, KilledMidEnrolmentLeavesTheKeyUsable) {
    const std::string serial = "PROC-RSA-0002";
    sk::ScopedKey key(serial, CVSK_DEVICE_RSA2048);
    ASSERT_TRUE(key.ok());

    // How long one enrolment takes here, so the kills land inside one.
    EnrolmentProcess first(serial, "");
    first.Go();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.Succeeded());
    const auto span = std::chrono::steady_clock::now() - start;

    for (int percent : {5, 20, 40, 60, 80, 95}) {
        SCOPED_TRACE(percent);
        EnrolmentProcess victim(serial, "");
        ASSERT_TRUE(victim.started());
        victim.Go();
        // Waits that long, to end the process part way through its work.
        testsupport::Pause(
            std::chrono::duration_cast<std::chrono::microseconds>(span * percent / 100));
        victim.Kill();
        // The next process enrols, and within its time limit: no lock or
        // half-written state of the dead one stands in its way.
        const std::string file = sk::Root() + "/after-kill";
        ASSERT_TRUE(EnrolsInAProcess(serial, file));
        EXPECT_TRUE(RequestKey(file));
    }
    // Every container the key lists can be read back; those with a key pair
    // hold a usable private key.
    const auto containers = sk::Containers(serial);
    ASSERT_GE(containers.size(), 7u);
    for (size_t i = 0; i < containers.size(); ++i) {
        if (containers[i].keyType[2] == 0) continue;
        EXPECT_TRUE(sk::ContainerKey(serial, static_cast<uint32_t>(i))) << containers[i].name;
    }
}

}  // namespace
}  // namespace corvane
