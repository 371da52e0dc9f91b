// Device authentication against the scriptable middleware: the cryptogram
// the key receives, computed again with OpenSSL's triple DES.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <openssl/evp.h>

#include "base/ossl.h"
#include "enrol/device_auth.h"
#include "hex.h"
#include "keyaccess/binding.h"
#include "platform/settings.h"
#include "test_pki.h"
#include "testmw.h"

namespace corvane::enrol {
namespace {

using corvane::testing::Hex;
using pki::Der;

using EvpCipherCtx = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

constexpr uint32_t kSlot = 7;
constexpr uint32_t kKeyFailure = 0xA00000E1;

// Encrypts with two-key triple DES in ECB mode. The key pointer must lead to 16 bytes, and the
// input must be a multiple of 8 bytes, because padding is off.
Der Des3Ecb(const uint8_t* key, const Der& in) {
    EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
    Der out(in.size() + 8);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key, nullptr), 1);
    // With OpenSSL's default padding, 16 bytes in would give 24 out, and the result could not
    // match a 16-byte cryptogram.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2), 1);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Doubles the input: 8 bytes b0..b7 become 16, the second half being the bitwise complement of the
// first. Both the key diversification and the challenge use this form.
Der WithComplement(const Der& half) {
    Der out = half;
    for (uint8_t b : half) out.push_back(static_cast<uint8_t>(~b));
    return out;
}

// The suite prepares the directory and the middleware path once. Each test then opens the
// scriptable state, gives it a single slot and starts from a working settings file, so a test only
// has to script what it varies.
class AuthenticateDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes running at the same time from
        // overwriting each other's settings file.
        dir_ = new std::string(std::filesystem::temp_directory_path().string() + "/enrol-auth-" +
                               std::to_string(getpid()));
        std::filesystem::create_directories(*dir_);
        setenv("CORVANE_MIDDLEWARE", CORVANE_TESTMW, 1);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
    }
    void SetUp() override {
        mw_ = TestMwOpen(CORVANE_TESTMW);
        ASSERT_NE(mw_, nullptr);
        mw_->slotCount = 1;
        mw_->slots[0] = kSlot;
        ASSERT_EQ(keyaccess::EnsureBound(&bound_), Status::Ok);
        Settings("0123456789ABCDEF", "TAG1");
    }
    // Rewrites the settings file and then drops the settings already loaded. Without that reset, a
    // later row could still run with the root key and tag of an earlier one.
    void Settings(const std::string& root, const std::string& tag) {
        std::ofstream(*dir_ + "/keyinf.conf", std::ios::trunc)
            << "root_key = " << root << "\ndiversification_tag = " << tag << "\n";
        setenv("CORVANE_KEYINF_CONF", (*dir_ + "/keyinf.conf").c_str(), 1);
        platform::ResetSettingsForTesting();
    }
    void DeviceNumber(uint32_t v) {
        TestMwOp* op = TESTMW_OP(mw_, GetDeviceInfo);
        op->dataLength = sizeof(DeviceInfoRecord);
        // Everything but the device number is filled with 0xCC, so a number read from another
        // offset gives another diversified key and the cryptogram comparison fails.
        std::memset(op->data, 0xCC, op->dataLength);
        // The record holds the number low byte first: 0x01020304 is stored as 04 03 02 01 at
        // offsets 196 to 199.
        for (int i = 0; i < 4; ++i) op->data[196 + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void Challenge(const Der& bytes, int64_t reported = -1) {
        TestMwOp* op = TESTMW_OP(mw_, GetChallenge);
        op->dataLength = static_cast<uint32_t>(bytes.size());
        std::memcpy(op->data, bytes.data(), bytes.size());
        op->reported = reported;
    }
    TestMwOp* Auth() { return TESTMW_OP(mw_, DeviceAuthenticate); }

    static std::string* dir_;
    TestMwState* mw_ = nullptr;
    const keyaccess::Middleware* bound_ = nullptr;
};
std::string* AuthenticateDeviceTest::dir_ = nullptr;

TEST_F(AuthenticateDeviceTest, CryptogramIsTheDiversifiedKeysAnswer) {
    struct Row {
        const char* name;
        const char* root;
        const char* tag;
        uint32_t deviceNumber;
        Der challenge;     // what the key hands out
        int64_t reported;  // the length it claims (-1: the true one)
        Der r;             // the challenge R the library must use
    } rows[] = {
        {"eight bytes", "0123456789ABCDEF", "TAG1", 0x01020304, Hex("00 11 22 33 44 55 66 77"), -1,
         Hex("00 11 22 33 44 55 66 77")},
        {"first 8 of 32", "RootKeyOfTest-16", "CVK1", 0xFFFFFFFE, Der(32, 0xA7), -1, Der(8, 0xA7)},
        {"length claimed 0", "0123456789ABCDEF", "TAG1", 0, Hex("10 20 30 40 50 60 70 80"), 0,
         Hex("10 20 30 40 50 60 70 80")},
        {"only 4 bytes given", "0123456789ABCDEF", "ZZZZ", 0x00000100, Hex("de ad be ef"), -1,
         Hex("de ad be ef 00 00 00 00")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Settings(r.root, r.tag);
        DeviceNumber(r.deviceNumber);
        Challenge(r.challenge, r.reported);
        // The middleware state lives through the whole test, so the counter is cleared to make the
        // check below count this row's call alone.
        Auth()->calls = 0;
        ASSERT_EQ(AuthenticateDevice(*bound_, kSlot), Status::Ok);
        ASSERT_EQ(Auth()->calls, 1u);
        EXPECT_EQ(Auth()->lastArgs[0], kSlot);
        EXPECT_EQ(Auth()->lastArgs[1], 3u);
        EXPECT_EQ(Auth()->lastArgs[2], 16u);
        // The length passed in is 32 in every row, although the challenge block is built from 8
        // bytes. The four-byte row shows that missing bytes count as zero.
        EXPECT_EQ(TESTMW_OP(mw_, GetChallenge)->lastInLength, 32u);

        // Rebuilds the diversification input without the library: the tag's 4 characters, then the
        // number high byte first, the reverse of its order in the device record. For the first row
        // that is "TAG1" 01 02 03 04, which its complement extends to 16 bytes.
        Der d(r.tag, r.tag + 4);
        for (int i = 3; i >= 0; --i) d.push_back(static_cast<uint8_t>(r.deviceNumber >> (8 * i)));
        // The root key encrypts the diversification block into 16 bytes, which are in turn the
        // two-key triple DES key for the challenge block.
        Der kd = Des3Ecb(reinterpret_cast<const uint8_t*>(r.root), WithComplement(d));
        Der want = Des3Ecb(kd.data(), WithComplement(r.r));
        EXPECT_EQ(Der(Auth()->input, Auth()->input + Auth()->inputLength), want);
    }
}

// Fails one operation per row. The authCalls column fixes the order: a failure of GetDeviceInfo or
// GetChallenge must end the call before DeviceAuthenticate is reached.
TEST_F(AuthenticateDeviceTest, FirstFailureReturnedUnchanged) {
    DeviceNumber(1);
    Challenge(Der(8, 1));
    struct Row {
        const char* name;
        TestMwOp* failing;
        uint32_t authCalls;
    } rows[] = {
        {"GetDeviceInfo", TESTMW_OP(mw_, GetDeviceInfo), 0},
        {"GetChallenge", TESTMW_OP(mw_, GetChallenge), 0},
        {"DeviceAuthenticate", TESTMW_OP(mw_, DeviceAuthenticate), 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Auth()->calls = 0;
        r.failing->result = kKeyFailure;
        EXPECT_EQ(Code(AuthenticateDevice(*bound_, kSlot)), kKeyFailure);
        // The failure is lifted before the next row, otherwise the earlier operation would keep
        // failing and hide the one the next row is about.
        r.failing->result = 0;
        EXPECT_EQ(Auth()->calls, r.authCalls);
    }
}

TEST_F(AuthenticateDeviceTest, SettingsBeforeAnyKeyOperation) {
    // The key is scripted to answer properly, so the errors expected below can come only from the
    // settings.
    DeviceNumber(1);
    Challenge(Der(8, 1));
    struct Row {
        const char* name;
        const char* text;
        Status status;
    } rows[] = {
        {"no root key", "diversification_tag = TAG1\n", Status::BadData},
        {"tag of 5", "root_key = 0123456789ABCDEF\ndiversification_tag = TAG12\n", Status::BadData},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::ofstream(*dir_ + "/keyinf.conf", std::ios::trunc) << r.text;
        platform::ResetSettingsForTesting();
        TESTMW_OP(mw_, GetDeviceInfo)->calls = 0;
        EXPECT_EQ(AuthenticateDevice(*bound_, kSlot), r.status);
        EXPECT_EQ(TESTMW_OP(mw_, GetDeviceInfo)->calls, 0u);
        EXPECT_EQ(Auth()->calls, 0u);
    }
    // Nothing writes absent.conf, so this is the case of a missing file, told apart from a file
    // with missing or malformed values. The next SetUp points the variable back to keyinf.conf.
    setenv("CORVANE_KEYINF_CONF", (*dir_ + "/absent.conf").c_str(), 1);
    platform::ResetSettingsForTesting();
    EXPECT_EQ(AuthenticateDevice(*bound_, kSlot), Status::FileNotFound);
}

}  // namespace
}  // namespace corvane::enrol
