// A software key store in a temporary directory, with the library pointed
// at a middleware module and the test holding the key's own function list
// and control interface for set-up and inspection.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/middleware.h"
#include "corvane/softkey_control.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "test_keys.h"

namespace corvane::testing {

class SoftKeyFixture : public ::testing::Test {
protected:
    // middleware: the module the library binds (the software key, or a
    // wrapper around it).
    void Open(const char* middleware) {
        ASSERT_FALSE(dir_.path().empty());
        store_ = (dir_.path() / "store").string();
        ASSERT_EQ(setenv("CORVANE_SOFTKEY_DIR", store_.c_str(), 1), 0);
        testsupport::SeedSoftKeyStore(store_);
        ASSERT_EQ(setenv("CORVANE_MIDDLEWARE", middleware, 1), 0);
        ASSERT_EQ(unsetenv("CORVANE_REGISTRY_ROOT"), 0);
        module_ = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
#define CORVANE_RESOLVE(name) \
    ASSERT_NE(name = reinterpret_cast<decltype(&::name)>(dlsym(module_, #name)), nullptr)
        CORVANE_RESOLVE(CvskStoreCreate);
        CORVANE_RESOLVE(CvskKeyProvision);
        CORVANE_RESOLVE(CvskKeyPlug);
        CORVANE_RESOLVE(CvskFailNext);
        CORVANE_RESOLVE(CvskFailClear);
        CORVANE_RESOLVE(CvskKeyFileWrite);
        CORVANE_RESOLVE(CvskKeyFileRead);
        CORVANE_RESOLVE(CvskContainersRead);
        CORVANE_RESOLVE(CvskContainerCertificate);
        CORVANE_RESOLVE(CvskContainerPrivateKey);
#undef CORVANE_RESOLVE
        auto getList = reinterpret_cast<TzSlotGetFunctionListFn>(
            dlsym(module_, TZ_SLOT_GET_FUNCTION_LIST_NAME));
        ASSERT_NE(getList, nullptr);
        list_.size = static_cast<uint32_t>(sizeof list_);
        list_.version = TZ_FUNCTION_LIST_VERSION;
        ASSERT_EQ(getList(&list_), 0u);
        ASSERT_EQ(list_.SlotInitialize(), 0u);
        ASSERT_EQ(CvskStoreCreate(nullptr), 0u);
        testsupport::KeepSoftKeyCa(store_);
    }

    void AddKey(const std::string& serial, uint32_t deviceKey = CVSK_DEVICE_SM2) {
        ASSERT_EQ(CvskKeyProvision(nullptr, serial.c_str(), deviceKey, ++devices_, 1), 0u)
            << serial;
    }

    // The plugged keys' serials in slot order, as the key itself lists them.
    std::vector<std::string> SlotSerials() {
        uint32_t slots[TZ_MAX_SLOTS];
        uint32_t count = TZ_MAX_SLOTS;
        std::vector<std::string> out;
        if (list_.SlotEnumerate(1, slots, &count) != 0) return out;
        for (uint32_t i = 0; i < count; ++i) {
            char text[33] = {};
            uint32_t n = 32;
            if (list_.SlotGetSerialNumber(slots[i], text, &n) == 0) out.emplace_back(text, n);
        }
        return out;
    }

    uint32_t Slot(const std::string& serial) {
        uint32_t slots[TZ_MAX_SLOTS];
        uint32_t count = TZ_MAX_SLOTS;
        if (list_.SlotEnumerate(1, slots, &count) != 0) return 0;
        for (uint32_t i = 0; i < count; ++i) {
            char text[33] = {};
            uint32_t n = 32;
            if (list_.SlotGetSerialNumber(slots[i], text, &n) == 0 &&
                std::string(text, n) == serial)
                return slots[i];
        }
        return 0;
    }

    // A new container with the given key pairs (key type 0: none).
    uint32_t NewContainer(const std::string& serial, const char* name, uint32_t signatureType,
                          uint32_t exchangeType = 0) {
        uint32_t container = 0;
        EXPECT_EQ(list_.ContainerCreate(Slot(serial), name, &container), 0u);
        for (auto [spec, type] : {std::pair{TZ_KEY_SPEC_SIGNATURE, signatureType},
                                  std::pair{TZ_KEY_SPEC_EXCHANGE, exchangeType}}) {
            if (type == 0) continue;
            const uint32_t bits = type == TZ_KEY_TYPE_RSA ? 1024 : 256;
            EXPECT_EQ(list_.KeyPairGenerate(container, spec, type, bits, 0), 0u);
        }
        return container;
    }

    // The private key of a container's key pair (containers by creation order).
    EvpPkeyPtr PairKey(const std::string& serial, uint32_t index, uint32_t spec) {
        std::string pem(8192, '\0');
        uint32_t n = static_cast<uint32_t>(pem.size());
        if (CvskContainerPrivateKey(nullptr, serial.c_str(), index, spec,
                                    reinterpret_cast<uint8_t*>(pem.data()), &n) != 0)
            return nullptr;
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(n)));
        return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }

    // The certificate stored beside a key pair; empty when there is none.
    Der Stored(const std::string& serial, uint32_t index, uint32_t spec) {
        Der der(16384);
        uint32_t n = static_cast<uint32_t>(der.size());
        if (CvskContainerCertificate(nullptr, serial.c_str(), index, spec, der.data(), &n) != 0)
            return {};
        der.resize(n);
        return der;
    }

    // Every stored certificate of a key, by container then key spec.
    std::vector<Der> AllStored(const std::string& serial) {
        uint32_t count = 0;
        std::vector<Der> out;
        if (CvskContainersRead(nullptr, serial.c_str(), nullptr, &count) != 0) return out;
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t spec : {1u, 2u}) out.push_back(Stored(serial, i, spec));
        return out;
    }

    TempDir dir_;
    std::string store_;
    void* module_ = nullptr;
    SlotFunctionList list_{};
    uint32_t devices_ = 0;

    decltype(&::CvskStoreCreate) CvskStoreCreate = nullptr;
    decltype(&::CvskKeyProvision) CvskKeyProvision = nullptr;
    decltype(&::CvskKeyPlug) CvskKeyPlug = nullptr;
    decltype(&::CvskFailNext) CvskFailNext = nullptr;
    decltype(&::CvskFailClear) CvskFailClear = nullptr;
    decltype(&::CvskKeyFileWrite) CvskKeyFileWrite = nullptr;
    decltype(&::CvskKeyFileRead) CvskKeyFileRead = nullptr;
    decltype(&::CvskContainersRead) CvskContainersRead = nullptr;
    decltype(&::CvskContainerCertificate) CvskContainerCertificate = nullptr;
    decltype(&::CvskContainerPrivateKey) CvskContainerPrivateKey = nullptr;
};

}  // namespace corvane::testing
