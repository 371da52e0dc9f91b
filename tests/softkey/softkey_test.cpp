// The software key, driven only through its slot function list (as the
// library drives it) and its control interface: what it does alike on every
// system.
#include <algorithm>

#include "pause.h"
#include "softkey_fixture.h"

namespace {

using namespace softkey_test;

// ---- function list ----

TEST_F(SoftKey, FunctionListRefusesShortRecordsAndOtherVersions) {
    // Looked up again because the fixture keeps only the filled list, and this test must call the
    // function with records of its own.
    auto get =
        reinterpret_cast<TzSlotGetFunctionListFn>(dlsym(handle_, TZ_SLOT_GET_FUNCTION_LIST_NAME));
    struct Case {
        uint32_t size, version;
        bool ok;
    } cases[] = {
        {sizeof(SlotFunctionList), TZ_FUNCTION_LIST_VERSION, true},
        {sizeof(SlotFunctionList) - 1, TZ_FUNCTION_LIST_VERSION, false},
        {8, TZ_FUNCTION_LIST_VERSION, false},
        {sizeof(SlotFunctionList), 0x50300, false},
    };
    for (const Case& c : cases) {
        SlotFunctionList list;
        std::memset(&list, 0xEE, sizeof list);
        list.size = c.size;
        list.version = c.version;
        uint32_t rc = get(&list);
        // Only success or refusal is compared, so the module is free to choose which nonzero
        // status it returns.
        EXPECT_EQ(rc == 0, c.ok) << c.size << " " << c.version;
        if (!c.ok) {
            EXPECT_EQ(list.size, c.size);  // a refused record is left alone
            continue;
        }
        void* ops[] = {(void*)list.SlotInitialize,    (void*)list.SlotEnumerate,
                       (void*)list.SlotBeginExchange, (void*)list.SlotEndExchange,
                       (void*)list.SlotGetInfo,       (void*)list.ContainerCreate,
                       (void*)list.ContainerControl,  (void*)list.ContainerEnumerate,
                       (void*)list.KeyPairGenerate,   (void*)list.CertificateWrite,
                       (void*)list.CertificateRead,   (void*)list.DeviceAuthenticate,
                       (void*)list.SlotControl,       (void*)list.GetChallenge,
                       (void*)list.GetDeviceInfo,     (void*)list.SlotGetSerialNumber,
                       (void*)list.SignRequest,       (void*)list.KeyPairGetState,
                       (void*)list.Transmit,          (void*)list.SelectFile,
                       (void*)list.PublicKeyExport};
        for (void* op : ops) EXPECT_NE(op, nullptr);
    }
    EXPECT_NE(get(nullptr), 0u);
}

// Follows a slot handle through its life: it stays the same while other keys come, dies when its
// key is unplugged, and is not given out again when the key returns.
TEST_F(SoftKey, EnumeratesPluggedKeysInStableOrder) {
    EXPECT_TRUE(Slots().empty());  // no store yet
    Provision("KEY-A");
    auto one = Slots();
    ASSERT_EQ(one.size(), 1u);
    Provision("KEY-B");
    // Provisioned but not plugged, so the next enumeration must find two keys and not three.
    Provision("KEY-C", CVSK_DEVICE_RSA1024, 7, /*plugged=*/0);
    auto two = Slots();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], one[0]);  // handle stays valid while plugged
    EXPECT_EQ(Slots(), two);

    // The array could hold two handles, but the count claims room for one. The call is refused and
    // still reports the two that are needed.
    uint32_t slots[2], count = 1;
    EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), CVSK_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    // A null array asks for the count alone and succeeds even with a count of 0.
    count = 0;
    EXPECT_EQ(f_.SlotEnumerate(1, nullptr, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_NE(f_.SlotEnumerate(1, slots, nullptr), 0u);

    // From here KEY-A is unplugged and plugged again. It returns to its place ahead of KEY-B, so
    // the order follows provisioning and not plugging.
    ASSERT_EQ(c_.plug(nullptr, "KEY-A", 0), 0u);
    SlotInfoRecord info;
    EXPECT_EQ(f_.SlotGetInfo(two[0], &info), CVSK_NO_SUCH_SLOT);
    ASSERT_EQ(Slots().size(), 1u);
    ASSERT_EQ(c_.plug(nullptr, "KEY-A", 1), 0u);
    auto again = Slots();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[0], two[0]);  // a new plug makes a new handle; the old one stays dead
    EXPECT_EQ(f_.SlotGetInfo(two[0], &info), CVSK_NO_SUCH_SLOT);
    EXPECT_EQ(f_.SlotGetInfo(again[0], &info), 0u);
    // The serial is built from its length, as the record promises no terminator.
    EXPECT_EQ(std::string(info.serial, info.serialLength), "KEY-A");
}

// Checks both ways to read a serial with lengths 1, 6, 28 and 6, where 28 is the longest a key may
// have. The loop pairs slots with serials by index, which relies on enumeration in order of
// provisioning.
TEST_F(SoftKey, SerialThroughSlotInfoAndSerialNumber) {
    const std::string serials[] = {"7", "ABC123", "0123456789012345678901234567", "a b_c~"};
    for (const std::string& s : serials) Provision(s.c_str());
    auto slots = Slots();
    ASSERT_EQ(slots.size(), std::size(serials));
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(serials[i]);
        // The record lies in a larger buffer filled with 0xCC, so a write past its end shows in
        // the 16 bytes behind it.
        uint8_t raw[sizeof(SlotInfoRecord) + 16];
        std::memset(raw, 0xCC, sizeof raw);
        ASSERT_EQ(f_.SlotGetInfo(slots[i], reinterpret_cast<SlotInfoRecord*>(raw)), 0u);
        uint32_t len;
        // Reads at fixed offsets and not through the struct, which pins the byte layout: the
        // serial at 48 and its length at 76, leaving exactly 28 bytes for the longest serial.
        std::memcpy(&len, raw + 76, 4);
        EXPECT_EQ(len, serials[i].size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 48), len), serials[i]);
        for (size_t k = sizeof(SlotInfoRecord); k < sizeof raw; ++k) ASSERT_EQ(raw[k], 0xCC);

        char buf[34];
        std::memset(buf, 0xCC, sizeof buf);
        uint32_t n = 33;
        ASSERT_EQ(f_.SlotGetSerialNumber(slots[i], buf, &n), 0u);
        EXPECT_EQ(std::string(buf, n), serials[i]);
        EXPECT_EQ(uint8_t(buf[n]), 0xCC);  // not terminated
        // One byte too little room, which is 0 for the serial "7". The refusal must report the
        // full length and leave the buffer untouched.
        n = uint32_t(serials[i].size() - 1);
        std::memset(buf, 0xCC, sizeof buf);
        EXPECT_EQ(f_.SlotGetSerialNumber(slots[i], buf, &n), CVSK_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, serials[i].size());
        EXPECT_EQ(uint8_t(buf[0]), 0xCC);
    }
}

// A serial has 1 to 28 printable ASCII characters, without the separators listed below and without
// a space at either end. Spaces inside are accepted. Each accepted row really creates a key, so
// the serials in the table must differ from one another.
TEST_F(SoftKey, ProvisioningRefusesBadSerialsAndDuplicates) {
    Provision("DUP");
    struct Case {
        std::string serial;
        uint32_t rc;
    } cases[] = {
        {"", CVSK_BAD_SERIAL},
        {std::string(29, 'x'), CVSK_BAD_SERIAL},
        {"tab\there", CVSK_BAD_SERIAL},
        {"caf\xc3\xa9", CVSK_BAD_SERIAL},
        // What would split the serial list or the subject CN=<serial>.
        {"ONE|TWO", CVSK_BAD_SERIAL},
        {"Q2,O=Org", CVSK_BAD_SERIAL},
        {"A=B", CVSK_BAD_SERIAL},
        {"A+B", CVSK_BAD_SERIAL},
        {"A;B", CVSK_BAD_SERIAL},
        {"A\"B", CVSK_BAD_SERIAL},
        {"A\\B", CVSK_BAD_SERIAL},
        {"<AB>", CVSK_BAD_SERIAL},
        {"#AB", CVSK_BAD_SERIAL},
        {"A/B", CVSK_BAD_SERIAL},
        {" AB", CVSK_BAD_SERIAL},
        {"AB ", CVSK_BAD_SERIAL},
        {"DUP", CVSK_SERIAL_EXISTS},
        {std::string(28, 'x'), 0},
        {"MID SPACE", 0},
        {"CVK-1a_2.3:4@5*6(7)~!", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c_.provision(nullptr, c.serial.c_str(), CVSK_DEVICE_RSA1024, 1, 1), c.rc)
            << c.serial;
    // The serial is a good one here, so the refusal can only come from the device key type, 9.
    EXPECT_EQ(c_.provision(nullptr, "OTHER", 9, 1, 1), CVSK_UNSUPPORTED_KEY);
}

// The library enumerates 32 slots: a 33rd plugged key is refused, however
// it would be plugged, and changes nothing.
TEST_F(SoftKey, AtMostThirtyTwoKeysArePlugged) {
    // Fills all 32 places. SPARE can still be provisioned, because only plugged keys count towards
    // the limit.
    for (int i = 0; i < 32; ++i) Provision(("P" + std::to_string(i)).c_str(), CVSK_DEVICE_SM2);
    Provision("SPARE", CVSK_DEVICE_SM2, 1, 0);
    EXPECT_EQ(Slots().size(), 32u);
    EXPECT_EQ(c_.provision(nullptr, "P32", CVSK_DEVICE_SM2, 1, 1), CVSK_TOO_MANY_PLUGGED);
    EXPECT_EQ(c_.plug(nullptr, "SPARE", 1), CVSK_TOO_MANY_PLUGGED);
    CvskKeyInfo info{};
    // The refused provisioning left no key behind, not even an unplugged one.
    EXPECT_EQ(c_.info(nullptr, "P32", &info), CVSK_KEY_NOT_FOUND);
    ASSERT_EQ(c_.info(nullptr, "SPARE", &info), 0u);
    EXPECT_EQ(info.plugged, 0u);
    EXPECT_EQ(Slots().size(), 32u);
    // A plugged key plugged again is no new plug; an unplugged one frees a slot.
    EXPECT_EQ(c_.plug(nullptr, "P0", 1), 0u);
    EXPECT_EQ(c_.plug(nullptr, "P0", 0), 0u);
    // Unplugging P0 left 31 keys, so SPARE takes the 32nd place.
    EXPECT_EQ(c_.plug(nullptr, "SPARE", 1), 0u);
    EXPECT_EQ(Slots().size(), 32u);
    // The same serial that was refused above is accepted unplugged, and it meets the limit again
    // only when it is plugged.
    EXPECT_EQ(c_.provision(nullptr, "P32", CVSK_DEVICE_SM2, 1, 0), 0u);
    EXPECT_EQ(c_.plug(nullptr, "P32", 1), CVSK_TOO_MANY_PLUGGED);
}

TEST_F(SoftKey, MalformedSettingsRefuseProvisioning) {
    // In order: no root key, no tag, a root key of the wrong length, a tag of five characters, and
    // a line without an equals sign. In the last row the trailing "# tag" counts as part of the
    // value, which makes the tag too long.
    const char* bad[] = {
        "diversification_tag = TST1\n",
        "root_key = TestRootKey-0123\n",
        "root_key = short\ndiversification_tag = TST1\n",
        "root_key = TestRootKey-0123\ndiversification_tag = TST12\n",
        "root_key TestRootKey-0123\ndiversification_tag = TST1\n",
        // '#' starts a comment only at the start of a line, as the library reads it.
        "root_key = TestRootKey-0123\ndiversification_tag = TST1 # tag\n",
    };
    for (const char* text : bad) {
        // The file is rewritten without a reload, so the test also relies on the settings being
        // read at each provisioning.
        std::ofstream(root_ + "/keyinf.conf") << text;
        EXPECT_EQ(c_.provision(nullptr, "K", CVSK_DEVICE_RSA1024, 1, 1), CVSK_SETTINGS) << text;
    }
    // Spaces around the equals sign are optional, lines may be indented, and a trailing space is
    // not part of the value.
    std::ofstream(root_ + "/keyinf.conf")
        << "root_key=TestRootKey-0123\n  # tag\n  diversification_tag =TST1 \n";
    EXPECT_EQ(c_.provision(nullptr, "K", CVSK_DEVICE_RSA1024, 0xA0B0C0D0, 1), 0u);
    CvskKeyInfo info;
    ASSERT_EQ(c_.info(nullptr, "K", &info), 0u);
    // Matches only if both values were trimmed exactly, since one stray character would give
    // another key. The device number has every byte above 0x7F, so a sign extended in building the
    // key input would show as well.
    EXPECT_EQ(Bytes(info.authKey, info.authKey + 16), Kd(0xA0B0C0D0));
}

TEST_F(SoftKey, SettingsBesideTheModuleByDefault) {
    // Without the variable the module falls back to its own settings file. The next SetUp sets the
    // variable again.
    unsetenv("CORVANE_KEYINF_CONF");
    std::ifstream in(CORVANE_SOFTKEY_SETTINGS);
    ASSERT_TRUE(in) << "settings not laid out in the build tree";
    std::string line, rootKey, tag;
    while (std::getline(in, line)) {
        auto value = [&](const char* name, std::string& out) {
            // Expects the form "name = value" with one space after the equals sign. A line that
            // does not begin with the name leaves the value as it was.
            if (line.rfind(name, 0) == 0) out = line.substr(line.find('=') + 2, std::string::npos);
        };
        value("root_key", rootKey);
        value("diversification_tag", tag);
    }
    ASSERT_EQ(rootKey.size(), 16u);
    ASSERT_EQ(tag.size(), 4u);
    Provision("DEFCONF", CVSK_DEVICE_RSA1024, 0x11223344);
    CvskKeyInfo info;
    ASSERT_EQ(c_.info(nullptr, "DEFCONF", &info), 0u);
    // The same derivation as Kd, written out because Kd is tied to the fixture's constants and the
    // root key and tag come from the file here.
    uint8_t d[8];
    std::memcpy(d, tag.data(), 4);
    for (int i = 0; i < 4; ++i) d[4 + i] = uint8_t(0x11223344u >> (24 - 8 * i));
    EXPECT_EQ(Bytes(info.authKey, info.authKey + 16),
              Des3(reinterpret_cast<const uint8_t*>(rootKey.data()), WithComplement(d, 8)));
}

TEST_F(SoftKey, MissingPointersAreRefused) {
    Provision("NULLS");
    uint32_t slot = OnlySlot();
    uint32_t c = NewContainer(slot, "nulls", kSm2, 256);
    uint32_t n = 4;
    uint8_t buf[8];
    // A well-formed READ BINARY for 4 bytes. Together with the selected file it ensures that the
    // Transmit calls below are refused for their null pointers and nothing else.
    const uint8_t apdu[7] = {0x80, 0xB0, 0, 0, 0, 0, 4};
    ASSERT_EQ(f_.SelectFile(slot, 0x6000), 0u);
    // A braced list is evaluated from left to right, so the calls run in the order written, and a
    // failure reports the index of its row. Besides null pointers the rows cover an empty name, a
    // name of 260 characters and a certificate of length 0.
    uint32_t results[] = {
        f_.SlotEnumerate(1, nullptr, nullptr),
        f_.SlotGetInfo(slot, nullptr),
        f_.SlotGetSerialNumber(slot, reinterpret_cast<char*>(buf), nullptr),
        f_.ContainerCreate(slot, nullptr, &n),
        f_.ContainerCreate(slot, "x", nullptr),
        f_.ContainerCreate(slot, "", &n),
        f_.ContainerCreate(slot, std::string(260, 'n').c_str(), &n),
        f_.ContainerEnumerate(slot, nullptr, nullptr),
        f_.CertificateWrite(c, 2, nullptr, 10),
        f_.CertificateWrite(c, 2, buf, 0),
        f_.CertificateRead(c, 2, buf, nullptr),
        f_.KeyPairGetState(c, 2, nullptr),
        f_.PublicKeyExport(c, 2, nullptr),
        f_.GetChallenge(slot, nullptr, &n),
        f_.GetChallenge(slot, buf, nullptr),
        f_.GetDeviceInfo(slot, nullptr),
        f_.DeviceAuthenticate(slot, 3, nullptr, 16),
        f_.SlotControl(slot, 1, nullptr),
        f_.SignRequest(c, 2, nullptr),
        f_.Transmit(slot, apdu, 7, nullptr, &n, 0),
        f_.Transmit(slot, apdu, 7, buf, nullptr, 0),
        f_.Transmit(slot, nullptr, 7, buf, &n, 0),
    };
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], CVSK_BAD_ARGUMENT) << i;
    // Handles that were never handed out.
    SlotInfoRecord info;
    EXPECT_EQ(f_.SlotGetInfo(0, &info), CVSK_NO_SUCH_SLOT);
    // A container handle is no slot, and below a slot handle is no container: the two kinds of
    // handle are not interchangeable.
    EXPECT_EQ(f_.SlotGetInfo(c, &info), CVSK_NO_SUCH_SLOT);
    uint32_t state = 0;
    EXPECT_EQ(f_.KeyPairGetState(slot, 2, &state), CVSK_NO_SUCH_CONTAINER);
    // Control code 1 takes a pointer to words and accepts these two. Code 2 is refused although
    // its argument is the same.
    const uint32_t words[2] = {1, 0};
    EXPECT_EQ(f_.SlotControl(slot, 1, words), 0u);
    EXPECT_EQ(f_.SlotControl(slot, 2, words), CVSK_NOT_SUPPORTED);
}

// ---- key files and APDUs ----

TEST_F(SoftKey, ReadBinaryInChunks) {
    Provision("FILES");
    Bytes big(4500);
    // The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256
    // is 1. Data read from a wrong multiple of 256 is therefore noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + i / 256);
    ASSERT_EQ(
        c_.fileWrite(nullptr, "FILES", CVSK_FILE_DEVICE_CERT, big.data(), uint32_t(big.size())),
        0u);
    uint32_t slot = OnlySlot();
    ASSERT_EQ(f_.SelectFile(slot, 0x5000), 0u);
    // One byte more than the file, to catch a last chunk that writes too far.
    Bytes got(big.size() + 1, 0xCC);
    for (uint32_t offset : {0u, 2000u, 4000u}) {
        uint32_t chunk = std::min<uint32_t>(2000, uint32_t(big.size()) - offset);
        // The offset goes big-endian into bytes 2 and 3, the length into bytes 5 and 6. The last
        // of the three chunks starts at 4000, 0F A0, and asks for the remaining 500 bytes, 01 F4.
        uint8_t apdu[7] = {
            0x80,          0xB0, uint8_t(offset >> 8), uint8_t(offset), 0, uint8_t(chunk >> 8),
            uint8_t(chunk)};
        uint32_t len = chunk;
        ASSERT_EQ(f_.Transmit(slot, apdu, 7, got.data() + offset, &len, 0), 0u) << offset;
        EXPECT_EQ(len, chunk);
    }
    EXPECT_EQ(Bytes(got.begin(), got.end() - 1), big);
    EXPECT_EQ(got.back(), 0xCC);

    // The file ends at offset 4499. Reading one byte there works, two run past the end, and a
    // start at 4500 lies outside. A length of 0 is refused, and so is a buffer one byte smaller
    // than the length asked for.
    struct Case {
        uint16_t offset, length;
        uint32_t room, rc;
    } cases[] = {
        {4499, 1, 1, 0},
        {4499, 2, 2, CVSK_SW_END_OF_FILE},
        {4500, 1, 1, CVSK_SW_OFFSET_OUTSIDE},
        {0, 0, 0, CVSK_SW_WRONG_LENGTH},
        {0, 100, 99, CVSK_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        uint8_t apdu[7] = {0x80,
                           0xB0,
                           uint8_t(c.offset >> 8),
                           uint8_t(c.offset),
                           0,
                           uint8_t(c.length >> 8),
                           uint8_t(c.length)};
        // The extra byte is a guard behind the stated room, and it keeps the buffer pointer
        // non-null when the room is 0.
        Bytes buf(c.room + 1, 0xCC);
        uint32_t len = c.room;
        EXPECT_EQ(f_.Transmit(slot, apdu, 7, buf.data(), &len, 0), c.rc)
            << c.offset << "+" << c.length;
        EXPECT_EQ(buf.back(), 0xCC);
    }
}

TEST_F(SoftKey, KeyFilesAndTheirAccess) {
    // The serial is built from the type's number and found again below as i + 1, so the loop order
    // must match the numbers 1 to 3.
    for (uint32_t type : {CVSK_DEVICE_RSA1024, CVSK_DEVICE_RSA2048, CVSK_DEVICE_SM2}) {
        std::string serial = "KF" + std::to_string(type);
        Provision(serial.c_str(), type);
        // The key is plugged already, and plugging it again is accepted.
        ASSERT_EQ(c_.plug(nullptr, serial.c_str(), 1), 0u);
    }
    auto slots = Slots();
    ASSERT_EQ(slots.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        uint32_t slot = slots[i];
        std::string serial = "KF" + std::to_string(i + 1);
        // 0x6000 holds the device certificate's key in the key-file form, 264 bytes.
        ASSERT_EQ(f_.SelectFile(slot, 0x6000), 0u);
        // Bytes 5 and 6 ask for 0x0108 bytes, the 264 of the whole file.
        uint8_t apdu[7] = {0x80, 0xB0, 0, 0, 0, 0x01, 0x08};
        uint8_t file[264];
        uint32_t len = sizeof file;
        ASSERT_EQ(f_.Transmit(slot, apdu, 7, file, &len, 0), 0u);
        ASSERT_EQ(len, 264u);
        Pkey certKey = CertKey(ReadFile(this, c_, serial.c_str(), 0x5000));
        ASSERT_TRUE(certKey);
        // Bytes 1 and 2 hold 256 for SM2, the key's bits, but the modulus length in bytes for RSA.
        // RSA 2048 has 256 there too, so byte 3 is what tells the two apart: it is 1 for SM2 only.
        if (i == 2) {
            EXPECT_EQ(file[1] << 8 | file[2], 256);
            EXPECT_EQ(file[3], 1);
            uint8_t point[65];
            size_t n = 0;
            ASSERT_EQ(EVP_PKEY_get_octet_string_param(certKey.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                                      sizeof point, &n),
                      1);
            // The file leaves out the leading format byte of the point: x and y fill bytes 4 to
            // 67, and the remaining 196 bytes up to 264 are zero.
            EXPECT_EQ(Bytes(point + 1, point + 65), Bytes(file + 4, file + 68));
            EXPECT_EQ(Bytes(file + 68, file + 264), Bytes(196, 0));
        } else {
            size_t size = i == 0 ? 128 : 256;
            EXPECT_EQ(size_t(file[1] << 8 | file[2]), size);
            EXPECT_NE(file[3], 1);
            BIGNUM* nb = nullptr;
            ASSERT_EQ(EVP_PKEY_get_bn_param(certKey.get(), OSSL_PKEY_PARAM_RSA_N, &nb), 1);
            Bytes modulus(size);
            BN_bn2binpad(nb, modulus.data(), int(size));
            BN_free(nb);
            EXPECT_EQ(Bytes(file + 4, file + 4 + size), modulus);
            // The exponent takes four bytes right after the modulus, at 132 for RSA 1024. For RSA
            // 2048 it ends exactly at byte 264.
            EXPECT_EQ(Bytes(file + 4 + size, file + 8 + size), (Bytes{0, 1, 0, 1}));
        }
        // 0x7000 is selectable and never readable; 0x5555 selectable; others absent.
        EXPECT_EQ(f_.SelectFile(slot, 0x7000), 0u);
        len = 8;
        apdu[5] = 0, apdu[6] = 8;
        EXPECT_EQ(f_.Transmit(slot, apdu, 7, file, &len, 0), CVSK_SW_SECURITY);
        EXPECT_EQ(f_.SelectFile(slot, 0x5555), 0u);
        // A failed selection also drops the current file: 0x5555 was selected just before, yet the
        // read below finds no file.
        EXPECT_EQ(f_.SelectFile(slot, 0x4000), CVSK_SW_FILE_NOT_FOUND);
        len = 8;
        EXPECT_EQ(f_.Transmit(slot, apdu, 7, file, &len, 0), CVSK_SW_NO_CURRENT_FILE);
    }
}

TEST_F(SoftKey, PreparationCommandAndRefusedApdus) {
    Provision("APDU");
    uint32_t slot = OnlySlot();
    // The preparation command carries the file numbers 0x6000 and 0x7000 as its four data bytes.
    // It returns no data, so a null output buffer and length are accepted here.
    const Bytes prepare = {0x80, 0x37, 0x04, 0x00, 0x04, 0x60, 0x00, 0x70, 0x00};
    EXPECT_EQ(f_.Transmit(slot, prepare.data(), 9, nullptr, nullptr, 0), 0u);
    // Each row departs from an accepted command in one respect, so the status tells which check
    // refused it. Class, instruction, length, P1 and data each have a status of their own.
    struct Case {
        const char* name;
        Bytes apdu;
        uint32_t rc;
    } cases[] = {
        {"other class",
         {0x00, 0x37, 0x04, 0x00, 0x04, 0x60, 0x00, 0x70, 0x00},
         CVSK_SW_CLA_NOT_SUPPORTED},
        {"unknown instruction",
         {0x80, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x00},
         CVSK_SW_INS_NOT_SUPPORTED},
        {"short preparation",
         {0x80, 0x37, 0x04, 0x00, 0x04, 0x60, 0x00, 0x70},
         CVSK_SW_WRONG_LENGTH},
        {"other files", {0x80, 0x37, 0x04, 0x00, 0x04, 0x60, 0x00, 0x50, 0x00}, CVSK_SW_WRONG_DATA},
        {"other P1", {0x80, 0x37, 0x05, 0x00, 0x04, 0x60, 0x00, 0x70, 0x00}, CVSK_SW_WRONG_P1P2},
        {"short READ BINARY", {0x80, 0xB0, 0x00, 0x00, 0x08}, CVSK_SW_WRONG_LENGTH},
        {"three bytes", {0x80, 0xB0, 0x00}, CVSK_SW_WRONG_LENGTH},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        uint32_t len = sizeof out;
        EXPECT_EQ(f_.Transmit(slot, c.apdu.data(), uint32_t(c.apdu.size()), out, &len, 0), c.rc)
            << c.name;
    }
    EXPECT_NE(f_.Transmit(slot, nullptr, 9, nullptr, nullptr, 0), 0u);
}

// ---- device authentication and request signing ----

TEST_F(SoftKey, ChallengeResponse) {
    Provision("AUTH", CVSK_DEVICE_RSA1024, 0x01020304);
    uint32_t slot = OnlySlot();
    DeviceInfoRecord info;
    // Filled first, so the device number compared below must have been written by the call.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(f_.GetDeviceInfo(slot, &info), 0u);
    EXPECT_EQ(info.deviceNumber, 0x01020304u);

    uint32_t c = NewContainer(slot, "auth", kRsa, 1024);
    // Builds the whole record anew each time, because the signature lengths are changed by a call:
    // room on the way in, actual length on the way out.
    auto sign = [&] {
        PublicKeyRecord rec;
        EXPECT_EQ(f_.PublicKeyExport(c, 2, &rec), 0u);
        Pkey key = KeyFromRecord(rec);
        Bytes infoDer = RequestInfo(key.get(), "AUTH"), alg = AlgorithmId("2a864886f70d010105");
        SigningParameters p{};
        p.requestHash = 0x80000002;
        p.deviceHash = 0x80000002;
        p.deviceKeyFile = 0x7000;
        p.requestInfo = infoDer.data();
        p.requestInfoLength = uint32_t(infoDer.size());
        p.signatureAlgorithm = alg.data();
        p.signatureAlgorithmLength = uint32_t(alg.size());
        p.requestSignatureLength = p.deviceSignatureLength = 256;
        p.reservedAreaSize = 2048;
        return f_.SignRequest(c, 2, &p);
    };
    // The record is valid, as the successful calls further down show, so the refusal is due to the
    // missing authentication alone.
    EXPECT_EQ(sign(), CVSK_NOT_AUTHENTICATED);

    uint8_t zero[16] = {};
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 3, zero, 16), CVSK_NO_CHALLENGE);
    uint8_t challenge[32] = {}, first[8];
    uint32_t len = sizeof challenge;
    // Eight bytes are the least room a challenge needs, so 7 is refused and 8 succeeds below.
    len = 7;
    EXPECT_EQ(f_.GetChallenge(slot, challenge, &len), CVSK_BUFFER_TOO_SMALL);
    len = 8;
    ASSERT_EQ(f_.GetChallenge(slot, first, &len), 0u);
    len = sizeof challenge;
    ASSERT_EQ(f_.GetChallenge(slot, challenge, &len), 0u);
    ASSERT_GE(len, 8u);
    EXPECT_NE(std::memcmp(first, challenge, 8), 0);  // fresh each time; the last one counts
    Bytes right = Des3(Kd(0x01020304).data(), WithComplement(challenge, 8));
    Bytes wrong = right;
    // A single flipped bit in the last byte, so an answer checked only in its first block would
    // pass where it must fail.
    wrong[15] ^= 1;
    // A wrong length and an unknown method are refused before the challenge is spent. The wrong
    // answer after them still gets CVSK_AUTH_FAILED and not CVSK_NO_CHALLENGE.
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 3, right.data(), 8), CVSK_BAD_ARGUMENT);
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 2, right.data(), 16), CVSK_NOT_SUPPORTED);
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 3, wrong.data(), 16), CVSK_AUTH_FAILED);
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 3, right.data(), 16),
              CVSK_NO_CHALLENGE);  // challenge used up
    EXPECT_EQ(sign(), CVSK_NOT_AUTHENTICATED);

    // From here each attempt needs a challenge of its own, since a failed answer uses one up just
    // as a good one does.
    ASSERT_EQ(f_.GetChallenge(slot, challenge, &len), 0u);
    right = Des3(Kd(0x01020304).data(), WithComplement(challenge, 8));
    // A key diversified from another device number is no good either.
    Bytes other = Des3(Kd(0x01020305).data(), WithComplement(challenge, 8));
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 3, other.data(), 16), CVSK_AUTH_FAILED);

    ASSERT_EQ(f_.GetChallenge(slot, challenge, &len), 0u);
    right = Des3(Kd(0x01020304).data(), WithComplement(challenge, 8));
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 3, right.data(), 16), 0u);
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 3, right.data(), 16), CVSK_NO_CHALLENGE);  // no replay
    EXPECT_EQ(sign(), 0u);
    EXPECT_EQ(sign(), CVSK_NOT_AUTHENTICATED);  // one request per authentication
    EXPECT_EQ(Authenticate(slot), 0u);
    EXPECT_EQ(sign(), 0u);
}

TEST_F(SoftKey, KeyPairGenerationAndExport) {
    Provision("GEN");
    uint32_t slot = OnlySlot();
    struct Case {
        uint32_t type, bits, rc, length;
    } cases[] = {
        {kRsa, 1024, 0, 128},
        {kRsa, 2048, 0, 256},
        {kSm2, 256, 0, 32},
        {kRsa, 512, CVSK_UNSUPPORTED_KEY, 0},
        {kRsa, 4096, CVSK_UNSUPPORTED_KEY, 0},
        {kSm2, 384, CVSK_UNSUPPORTED_KEY, 0},
        {3, 256, CVSK_UNSUPPORTED_KEY, 0},
    };
    // Every row gets its own container, so a refused generation is examined on a container that
    // never held a key pair.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bits));
        uint32_t h = 0;
        ASSERT_EQ(f_.ContainerCreate(slot, ("gen" + std::to_string(n++)).c_str(), &h), 0u);
        EXPECT_EQ(f_.KeyPairGenerate(h, 2, c.type, c.bits, 7), c.rc);
        // Starts as neither 0 nor 1, so the call must really write the state.
        uint32_t state = 9;
        ASSERT_EQ(f_.KeyPairGetState(h, 2, &state), 0u);
        // A refused generation leaves the container in place with state 0, and the export below
        // finds no key pair.
        EXPECT_EQ(state, c.rc == 0 ? 1u : 0u);
        PublicKeyRecord rec;
        std::memset(&rec, 0xCC, sizeof rec);
        if (c.rc != 0) {
            EXPECT_EQ(f_.PublicKeyExport(h, 2, &rec), CVSK_NO_KEY_PAIR);
            continue;
        }
        ASSERT_EQ(f_.PublicKeyExport(h, 2, &rec), 0u);
        EXPECT_EQ(rec.keyType, c.type);
        EXPECT_EQ(rec.keyLength, c.length);
        if (c.type == kRsa) {
            // The export carries the exponent in its shortest form, three bytes 01 00 01. Key file
            // 0x6000 holds the same value in four bytes.
            EXPECT_EQ(rec.u.rsa.exponentLength, 3u);
            EXPECT_EQ(Bytes(rec.u.rsa.exponent, rec.u.rsa.exponent + 3), (Bytes{1, 0, 1}));
            // The top bit is set, so the modulus has its full length and needs no padding.
            EXPECT_NE(rec.u.rsa.modulus[0] & 0x80, 0);
        }
        // The exported key verifies what the key pair signs.
        Pkey key = KeyFromRecord(rec);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), int(c.bits));
        // The pair was made under key spec 2 only, and spec 1 of the same container stays empty.
        EXPECT_EQ(f_.PublicKeyExport(h, 1, &rec), CVSK_NO_KEY_PAIR);
    }
}

// One combination of device key, new key and hash. hashId, algOid and md must name the same hash:
// the first goes to the module, the second into the request, and the third to OpenSSL for the
// check.
struct SignCase {
    const char* name;
    uint32_t deviceKey;
    uint32_t keyType, bits, hashId;
    const char* algOid;  // hex of the OID handed at offset 40
    const EVP_MD* (*md)();
    bool opensslChecksRequest;  // OpenSSL verifies RSA with every hash but SM3
};
// gtest finds this by the type's namespace and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class SignRequestTest : public SoftKey, public ::testing::WithParamInterface<SignCase> {};

// Signs one request and checks both signatures with OpenSSL. The first covers only the request
// info and is made with the new key. The second covers the complete request, first signature
// included, and is made with the device key.
TEST_P(SignRequestTest, BothSignaturesAndTheAssembledRequestVerify) {
    const SignCase& sc = GetParam();
    Provision("SIGN", sc.deviceKey);
    uint32_t slot = OnlySlot();
    uint32_t c = NewContainer(slot, "sign", sc.keyType, sc.bits);
    PublicKeyRecord rec;
    ASSERT_EQ(f_.PublicKeyExport(c, 2, &rec), 0u);
    Pkey newKey = KeyFromRecord(rec);
    ASSERT_TRUE(newKey);
    Bytes info = RequestInfo(newKey.get(), "SIGN"), alg = AlgorithmId(sc.algOid);
    bool deviceSm2 = sc.deviceKey == CVSK_DEVICE_SM2;

    SigningParameters p;
    std::memset(&p, 0, sizeof p);
    // Both algorithm fields take 1 for SM2 and 0 for RSA, and must agree with the actual keys. The
    // device hash depends on the device key alone: 0x80000006 goes with SM2 and 0x80000002 with
    // RSA, whatever the request itself uses.
    p.newKeyAlgorithm = sc.keyType == kSm2 ? 1 : 0;
    p.requestHash = sc.hashId;
    p.deviceHash = deviceSm2 ? 0x80000006 : 0x80000002;
    p.deviceKeyFile = 0x7000;
    p.deviceKeyAlgorithm = deviceSm2 ? 1 : 0;
    p.requestInfo = info.data();
    p.requestInfoLength = uint32_t(info.size());
    p.signatureAlgorithm = alg.data();
    p.signatureAlgorithmLength = uint32_t(alg.size());
    // Room for the largest signature, 256 bytes for RSA 2048. The call replaces both values with
    // the real lengths checked below.
    p.requestSignatureLength = 256;
    p.deviceSignatureLength = 256;
    p.reservedAreaSize = 2048;
    // A known pattern, so that a write into the reserved area is noticed.
    std::memset(p.reservedArea, 0x5A, sizeof p.reservedArea);
    // Must come directly before the signing on the same thread, since an authentication is good
    // for one request.
    ASSERT_EQ(Authenticate(slot), 0u);
    uint32_t rc = f_.SignRequest(c, 2, &p);
    ASSERT_EQ(rc, 0u) << c_.text(rc);
    for (uint8_t b : p.reservedArea) ASSERT_EQ(b, 0x5A);

    // SM2 signatures are 64 raw bytes. RSA signatures are as long as the modulus, 128 bytes for
    // 1024 bits.
    size_t reqLen = sc.keyType == kSm2 ? 64 : sc.bits / 8;
    ASSERT_EQ(p.requestSignatureLength, reqLen);
    EXPECT_TRUE(Verify(newKey.get(), sc.md(), info, p.requestSignature, reqLen));

    // The request as the library assembles it: info, the identifier, BIT STRING.
    Bytes sigBits{0};
    // The 0 already in sigBits is the count of unused bits that opens a BIT STRING. An SM2
    // signature goes into the request in DER form, so r and s are encoded again, while the RSA
    // block goes in as it is.
    if (sc.keyType == kSm2) {
        ECDSA_SIG* s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(p.requestSignature, 32, nullptr),
                       BN_bin2bn(p.requestSignature + 32, 32, nullptr));
        unsigned char* d = nullptr;
        int n = i2d_ECDSA_SIG(s, &d);
        sigBits.insert(sigBits.end(), d, d + n);
        OPENSSL_free(d);
        ECDSA_SIG_free(s);
    } else {
        sigBits.insert(sigBits.end(), p.requestSignature, p.requestSignature + reqLen);
    }
    Bytes request = Tlv(0x30, Cat({info, alg, Tlv(0x03, sigBits)}));

    Pkey deviceKey = CertKey(ReadFile(this, c_, "SIGN", 0x5000));
    ASSERT_TRUE(deviceKey);
    size_t devLen = deviceSm2 ? 64 : size_t(EVP_PKEY_get_size(deviceKey.get()));
    ASSERT_EQ(p.deviceSignatureLength, devLen);
    // Verify ignores the digest for an SM2 device key, so SHA-1 can stand here for both kinds.
    EXPECT_TRUE(Verify(deviceKey.get(), EVP_sha1(), request, p.deviceSignature, devLen));
    // Flips the last bit of the request, which lies inside the first signature. The device
    // signature must fail, so it covers the whole request and not only the info.
    Bytes tampered = request;
    tampered[tampered.size() - 1] ^= 1;
    EXPECT_FALSE(Verify(deviceKey.get(), EVP_sha1(), tampered, p.deviceSignature, devLen));

    const uint8_t* q = request.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &q, long(request.size()));
    ASSERT_NE(req, nullptr);
    // d2i moves q past what it parsed, so this shows that the request is one element with no bytes
    // left over.
    EXPECT_EQ(q, request.data() + request.size());
    if (sc.keyType == kSm2) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        // OpenSSL needs the same signer identifier that went into the signature. The request takes
        // over the string in the set0 call, so it is not freed here.
        ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16);
        X509_REQ_set0_distinguishing_id(req, id);
    }
    if (sc.opensslChecksRequest) {
        EXPECT_EQ(X509_REQ_verify(req, newKey.get()), 1);
    }
    X509_REQ_free(req);
}

// RSA and SM2 device keys each sign for RSA and for SM2 requests. The RSA with SM3 row is the one
// whose assembled request OpenSSL cannot check itself, so there the signature is checked through
// VerifyRsaSm3 alone.
const SignCase kSignCases[] = {
    {"rsa1024_sha1_rsa2048device", CVSK_DEVICE_RSA2048, kRsa, 1024, 0x80000002,
     "2a864886f70d010105", EVP_sha1, true},
    {"rsa2048_sha256_sm2device", CVSK_DEVICE_SM2, kRsa, 2048, 0x80000003, "2a864886f70d01010b",
     EVP_sha256, true},
    {"rsa2048_sha512_rsa1024device", CVSK_DEVICE_RSA1024, kRsa, 2048, 0x80000005,
     "2a864886f70d01010d", EVP_sha512, true},
    {"rsa1024_sm3_sm2device", CVSK_DEVICE_SM2, kRsa, 1024, 0x80000006, "2a811ccf55018378", EVP_sm3,
     false},
    {"sm2_rsa1024device", CVSK_DEVICE_RSA1024, kSm2, 256, 0x80000006, "2a811ccf55018375", EVP_sm3,
     true},
    {"sm2_sm2device", CVSK_DEVICE_SM2, kSm2, 256, 0x80000006, "2a811ccf55018375", EVP_sm3, true},
};
// The names become part of the test names, so they may hold only letters, digits and underscores,
// and no two may be equal.
INSTANTIATE_TEST_SUITE_P(SoftKey, SignRequestTest, ::testing::ValuesIn(kSignCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoftKey, SignRequestChecksItsRecord) {
    Provision("CHECK", CVSK_DEVICE_RSA2048);
    uint32_t slot = OnlySlot();
    uint32_t c = NewContainer(slot, "check", kRsa, 2048);
    PublicKeyRecord rec;
    ASSERT_EQ(f_.PublicKeyExport(c, 2, &rec), 0u);
    Pkey key = KeyFromRecord(rec);
    Bytes info = RequestInfo(key.get(), "CHECK"), alg = AlgorithmId("2a864886f70d010105");
    // A record that is valid in every field. Each case below spoils a copy of it in one place, so
    // the status belongs to that change.
    auto base = [&] {
        SigningParameters p{};
        p.requestHash = 0x80000002;
        p.deviceHash = 0x80000002;
        p.deviceKeyFile = 0x7000;
        p.requestInfo = info.data();
        p.requestInfoLength = uint32_t(info.size());
        p.signatureAlgorithm = alg.data();
        p.signatureAlgorithmLength = uint32_t(alg.size());
        p.requestSignatureLength = p.deviceSignatureLength = 256;
        return p;
    };
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*change)(SigningParameters&);
        uint32_t rc;
    } cases[] = {
        {"SM2 named for an RSA key pair", [](SigningParameters& p) { p.newKeyAlgorithm = 1; },
         CVSK_BAD_ARGUMENT},
        {"SM3 for an RSA device key", [](SigningParameters& p) { p.deviceHash = 0x80000006; },
         CVSK_BAD_ARGUMENT},
        {"other key file", [](SigningParameters& p) { p.deviceKeyFile = 0x6000; },
         CVSK_SW_FILE_NOT_FOUND},
        {"unknown hash", [](SigningParameters& p) { p.requestHash = 0x80000009; },
         CVSK_NOT_SUPPORTED},
        {"info cut short", [](SigningParameters& p) { --p.requestInfoLength; }, CVSK_BAD_DATA},
        {"no info", [](SigningParameters& p) { p.requestInfo = nullptr; }, CVSK_BAD_ARGUMENT},
        {"no identifier", [](SigningParameters& p) { p.signatureAlgorithm = nullptr; },
         CVSK_BAD_ARGUMENT},
        {"request signature room", [](SigningParameters& p) { p.requestSignatureLength = 255; },
         CVSK_BUFFER_TOO_SMALL},
        {"device signature room", [](SigningParameters& p) { p.deviceSignatureLength = 128; },
         CVSK_BUFFER_TOO_SMALL},
    };
    for (const Case& cs : cases) {
        SigningParameters p = base();
        cs.change(p);
        // Each attempt is authenticated first, as otherwise it could be refused for the missing
        // authentication and the record would not be tested.
        ASSERT_EQ(Authenticate(slot), 0u);
        EXPECT_EQ(f_.SignRequest(c, 2, &p), cs.rc) << cs.name;
    }
    SigningParameters p = base();
    ASSERT_EQ(Authenticate(slot), 0u);
    // The record is good, but the container has no key pair under key spec 1.
    EXPECT_EQ(f_.SignRequest(c, 1, &p), CVSK_NO_KEY_PAIR);
    EXPECT_EQ(f_.SignRequest(c, 2, nullptr), CVSK_BAD_ARGUMENT);
}

// ---- containers and certificates ----

TEST_F(SoftKey, CertificatesByKeySpec) {
    Provision("CERTS");
    uint32_t slot = OnlySlot();
    // One container holds two independent key pairs, one for each key spec, here even of different
    // types.
    uint32_t c = NewContainer(slot, "both", kRsa, 1024, TZ_KEY_SPEC_SIGNATURE);
    ASSERT_EQ(f_.KeyPairGenerate(c, TZ_KEY_SPEC_EXCHANGE, kSm2, 256, 6), 0u);
    uint8_t buf[400];
    uint32_t len = sizeof buf;
    EXPECT_EQ(f_.CertificateRead(c, 2, buf, &len), CVSK_NO_CERTIFICATE);
    Bytes sig = SyntheticCert(2), exch = SyntheticCert(1);
    ASSERT_EQ(f_.CertificateWrite(c, 2, sig.data(), uint32_t(sig.size())), 0u);
    ASSERT_EQ(f_.CertificateWrite(c, 1, exch.data(), uint32_t(exch.size())), 0u);
    // The two certificates carry different numbers, so a mix-up of the key specs would show.
    for (uint32_t spec : {1u, 2u}) {
        len = sizeof buf;
        ASSERT_EQ(f_.CertificateRead(c, spec, buf, &len), 0u);
        EXPECT_EQ(Bytes(buf, buf + len), spec == 1 ? exch : sig);
    }
    // A null buffer asks for the length only, 260 bytes here, and is no error.
    len = 0;
    EXPECT_EQ(f_.CertificateRead(c, 2, nullptr, &len), 0u);
    EXPECT_EQ(len, sig.size());
    std::memset(buf, 0xCC, sizeof buf);
    // One byte short: the call reports the full length and leaves the buffer as it was.
    len = uint32_t(sig.size() - 1);
    EXPECT_EQ(f_.CertificateRead(c, 2, buf, &len), CVSK_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, sig.size());
    EXPECT_EQ(buf[0], 0xCC);

    uint32_t bare = 0;
    ASSERT_EQ(f_.ContainerCreate(slot, "bare", &bare), 0u);
    // A certificate needs a key pair to belong to. It is also refused when its DER length does not
    // match the bytes given, 259 in place of 260, and when the key spec is neither 1 nor 2.
    EXPECT_EQ(f_.CertificateWrite(bare, 2, sig.data(), uint32_t(sig.size())), CVSK_NO_KEY_PAIR);
    EXPECT_EQ(f_.CertificateWrite(c, 2, sig.data(), uint32_t(sig.size() - 1)), CVSK_BAD_DATA);
    EXPECT_EQ(f_.CertificateWrite(c, 3, sig.data(), uint32_t(sig.size())), CVSK_BAD_ARGUMENT);
    EXPECT_EQ(f_.ContainerCreate(slot, "bare", &bare), CVSK_CONTAINER_EXISTS);

    // A new key pair drops the certificate of the one it replaces.
    ASSERT_EQ(f_.KeyPairGenerate(c, 1, kSm2, 256, 6), 0u);
    len = sizeof buf;
    EXPECT_EQ(f_.CertificateRead(c, 1, buf, &len), CVSK_NO_CERTIFICATE);
    // The other key pair's certificate is untouched, so replacing a pair affects its own key spec
    // only.
    len = sizeof buf;
    EXPECT_EQ(f_.CertificateRead(c, 2, buf, &len), 0u);
}

TEST_F(SoftKey, ContainersPersistAcrossReload) {
    Provision("PERSIST");
    uint32_t slot = OnlySlot();
    uint32_t c = NewContainer(slot, "kept", kSm2, 256);
    // The value has no effect this test depends on. It is only read back from the container list
    // after the reload.
    ASSERT_EQ(f_.ContainerControl(c, 0x33), 0u);
    Bytes cert = SyntheticCert(42);
    ASSERT_EQ(f_.CertificateWrite(c, 2, cert.data(), uint32_t(cert.size())), 0u);
    PublicKeyRecord before;
    ASSERT_EQ(f_.PublicKeyExport(c, 2, &before), 0u);
    // The room is 1 while two containers will exist, so the enumeration below must refuse and
    // report 2.
    uint32_t handles[TZ_MAX_CONTAINERS], count = 1;
    uint32_t second = NewContainer(slot, "second", kRsa, 1024);
    EXPECT_EQ(f_.ContainerEnumerate(slot, handles, &count), CVSK_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    (void)second;

    Reload();
    // The handles from before the reload are not used again. Slot and containers are enumerated
    // anew, and the containers come in the order of their creation.
    slot = OnlySlot();
    count = TZ_MAX_CONTAINERS;
    ASSERT_EQ(f_.ContainerEnumerate(slot, handles, &count), 0u);
    ASSERT_EQ(count, 2u);
    PublicKeyRecord after;
    ASSERT_EQ(f_.PublicKeyExport(handles[0], 2, &after), 0u);
    // Compares the entire record, including the part the key type does not use, so the export must
    // fill all of it the same way each time.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    uint8_t buf[300];
    uint32_t len = sizeof buf;
    ASSERT_EQ(f_.CertificateRead(handles[0], 2, buf, &len), 0u);
    EXPECT_EQ(Bytes(buf, buf + len), cert);

    CvskContainerInfo infos[4];
    count = 4;
    ASSERT_EQ(c_.containers(nullptr, "PERSIST", infos, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(infos[0].name, "kept");
    EXPECT_EQ(infos[0].controlSet, 1u);
    EXPECT_EQ(infos[0].controlValue, 0x33u);
    // These arrays are indexed by key spec, so entry 2 describes the signature pair that
    // NewContainer made. The flags value 6 is what it passed for SM2.
    EXPECT_EQ(infos[0].keyType[2], kSm2);
    EXPECT_EQ(infos[0].keyFlags[2], 6u);
    EXPECT_EQ(infos[0].certificateLength[2], cert.size());
    EXPECT_STREQ(infos[1].name, "second");
    EXPECT_EQ(infos[1].controlSet, 0u);
    EXPECT_EQ(infos[1].keyBits[2], 1024u);
}

TEST_F(SoftKey, DamagedKeyIsAbsentAndSparesTheOthers) {
    Provision("GOOD");
    Provision("BAD");
    ASSERT_EQ(Slots().size(), 2u);
    std::string badFile;
    // The file name is the serial in hex, and BAD gives 424144.
    for (const auto& e : std::filesystem::directory_iterator(store_))
        if (e.path().filename() == "424144.key") badFile = e.path().string();
    ASSERT_FALSE(badFile.empty());
    std::ifstream in(badFile, std::ios::binary);
    Bytes good((std::istreambuf_iterator<char>(in)), {});
    // Every single flipped byte region and every cut is caught, never a crash.
    for (size_t at : {size_t(0), size_t(9), size_t(13), good.size() / 2, good.size() - 1}) {
        // The five offsets fall into the start of the file, the version, the body length, the
        // middle of the file and the final digest. Each round begins from the good bytes, so the
        // damage does not add up.
        Bytes bad = good;
        bad[at] ^= 0x40;
        // The temporary stream closes at the end of the statement, so the module reads a finished
        // file.
        std::ofstream(badFile, std::ios::binary | std::ios::trunc)
            .write((const char*)bad.data(), bad.size());
        auto slots = Slots();
        ASSERT_EQ(slots.size(), 1u) << at;
        SlotInfoRecord info;
        ASSERT_EQ(f_.SlotGetInfo(slots[0], &info), 0u);
        EXPECT_EQ(std::string(info.serial, info.serialLength), "GOOD");
        CvskKeyInfo ki;
        // Enumeration passes over a damaged key without an error, but asking for it by serial
        // tells damaged from missing.
        EXPECT_EQ(c_.info(nullptr, "BAD", &ki), CVSK_KEY_DAMAGED);
    }
    // An empty file, one cut just after the header, and one that lacks only the last byte of its
    // digest.
    for (size_t cut : {size_t(0), size_t(20), good.size() - 1}) {
        std::ofstream(badFile, std::ios::binary | std::ios::trunc)
            .write((const char*)good.data(), cut);
        EXPECT_EQ(Slots().size(), 1u) << cut;
    }
    // With the good bytes back the key appears again, so the module judges the file as it is now
    // and does not remember the damage.
    std::ofstream(badFile, std::ios::binary | std::ios::trunc)
        .write((const char*)good.data(), good.size());
    EXPECT_EQ(Slots().size(), 2u);
}

// Frames a body as the store does: magic, version, length, body, SHA-256.
Bytes Reframe(const Bytes& file, const Bytes& body) {
    // Keeps the first 12 bytes, writes the new body length in four big-endian bytes, and takes the
    // digest over everything before it. A body of 300 bytes gets the length 00 00 01 2C.
    Bytes out(file.begin(), file.begin() + 12);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(body.size() >> shift));
    out.insert(out.end(), body.begin(), body.end());
    uint8_t digest[32];
    unsigned int n = 0;
    EVP_Digest(out.data(), out.size(), digest, &n, EVP_sha256(), nullptr);
    out.insert(out.end(), digest, digest + 32);
    return out;
}

TEST_F(SoftKey, EveryCutOfAKeyFileWithASoundFrameIsRefused) {
    Provision("GOOD");
    Provision("CUT");
    // CUT was provisioned last, so OnlySlotOf picks it even though GOOD is plugged as well.
    uint32_t c = NewContainer(OnlySlotOf(), "c", kSm2, 256);
    Bytes cert = SyntheticCert(5);
    ASSERT_EQ(f_.CertificateWrite(c, 2, cert.data(), uint32_t(cert.size())), 0u);
    // 435554 is CUT in hex, the store's name for that key.
    std::string path = store_ + "/435554.key";
    Bytes file;
    {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    // 16 bytes of header and 32 of digest surround the body, so a file with any content is longer
    // than 48 bytes.
    ASSERT_GT(file.size(), 48u);
    Bytes body(file.begin() + 16, file.end() - 32);
    auto put = [&](const Bytes& bytes) {
        std::filesystem::remove(path);  // a fresh file: a truncated one is flushed at close
        std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), bytes.size());
    };
    put(Reframe(file, body));
    ASSERT_EQ(Slots().size(), 2u);  // the reframing itself is sound
    CvskKeyInfo info;
    size_t sound = 0;
    // Every shortened body gets a correct length and digest, so the frame checks pass and only the
    // parsing of the body can detect the cut.
    for (size_t cut = 0; cut < body.size(); ++cut) {
        put(Reframe(file, Bytes(body.begin(), body.begin() + ptrdiff_t(cut))));
        uint32_t rc = c_.info(nullptr, "CUT", &info);
        // Only a cut just before the container record leaves a sound key: one without it.
        if (rc == 0) {
            ++sound;
            EXPECT_EQ(info.containerCount, 0u) << cut;
        } else {
            ASSERT_EQ(rc, CVSK_KEY_DAMAGED) << cut;
        }
    }
    // Exactly one cut may be accepted. None would mean that a key without containers is refused,
    // and more than one that a partial record slipped through.
    EXPECT_EQ(sound, 1u);
    // The file still holds the last cut, one byte short, so only GOOD is listed.
    EXPECT_EQ(Slots().size(), 1u);
    // A record length pointing past the end.
    Bytes bad = body;
    bad[2] = 0x7F;
    put(Reframe(file, bad));
    EXPECT_EQ(c_.info(nullptr, "CUT", &info), CVSK_KEY_DAMAGED);
    Bytes version = Reframe(file, body);
    version[11] = 2;
    put(version);
    EXPECT_EQ(c_.info(nullptr, "CUT", &info), CVSK_KEY_DAMAGED);
}

TEST_F(SoftKey, InjectedFaultsFailTheNextCalls) {
    Provision("FAULT");
    uint32_t slot = OnlySlot();
    // The fault is armed for two calls. Both return the given status unchanged, and the third call
    // works again.
    ASSERT_EQ(c_.failNext(nullptr, CVSK_OP_SLOT_GET_INFO, 2, 0xE0000123u), 0u);
    SlotInfoRecord info;
    EXPECT_EQ(f_.SlotGetInfo(slot, &info), 0xE0000123u);
    EXPECT_EQ(f_.SlotGetInfo(slot, &info), 0xE0000123u);
    EXPECT_EQ(f_.SlotGetInfo(slot, &info), 0u);
    // Faults are armed per operation, and any nonzero status can be injected, not only one the
    // module defines.
    ASSERT_EQ(c_.failNext(nullptr, CVSK_OP_SLOT_ENUMERATE, 1, 7), 0u);
    uint32_t slots[4], count = 4;
    EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), 7u);
    EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), 0u);
    // A status of 0 would be no fault, and 12 names no operation. Both are refused, and the call
    // at the end shows that neither left anything armed.
    EXPECT_EQ(c_.failNext(nullptr, CVSK_OP_SLOT_GET_INFO, 1, 0), CVSK_BAD_ARGUMENT);
    EXPECT_EQ(c_.failNext(nullptr, 12, 1, 5), CVSK_BAD_ARGUMENT);
    EXPECT_EQ(f_.SlotGetInfo(slot, &info), 0u);
}

TEST_F(SoftKey, NotReadyWhenFileSixThousandHoldsAnotherKey) {
    Provision("READY", CVSK_DEVICE_SM2);
    Provision("SPARE", CVSK_DEVICE_SM2);
    // The other key's file is well formed in itself. Only its content fails to match the device
    // certificate of the key it is written to.
    Bytes other = ReadFile(this, c_, "SPARE", 0x6000);
    ASSERT_EQ(c_.fileWrite(nullptr, "READY", 0x6000, other.data(), uint32_t(other.size())), 0u);
    auto slots = Slots();
    ASSERT_EQ(f_.SelectFile(slots[0], 0x6000), 0u);
    uint8_t apdu[7] = {0x80, 0xB0, 0, 0, 0, 0x01, 0x08}, file[264];
    uint32_t len = sizeof file;
    ASSERT_EQ(f_.Transmit(slots[0], apdu, 7, file, &len, 0), 0u);
    // The module accepts the foreign file and hands it out unchanged, so noticing the mismatch is
    // up to whoever compares it with the certificate.
    EXPECT_EQ(Bytes(file, file + 264), other);
    EXPECT_NE(Bytes(file, file + 264), ReadFile(this, c_, "READY", 0x5000));
}

// A full key takes a new container once one is removed; the removed one's
// handles die, the others' live on.
TEST_F(SoftKey, ContainersAreRemovedByName) {
    Provision("ROOMY");
    const uint32_t slot = OnlySlot();
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < CVSK_MAX_CONTAINERS; ++i) {
        uint32_t c = 0;
        ASSERT_EQ(f_.ContainerCreate(slot, ("c" + std::to_string(i)).c_str(), &c), 0u) << i;
        handles.push_back(c);
    }
    // c1 gets a key pair so that its handle can be shown to work after its neighbour c0 is
    // removed.
    ASSERT_EQ(f_.KeyPairGenerate(handles[1], 2, kSm2, 256, 6), 0u);
    uint32_t more = 0;
    EXPECT_EQ(f_.ContainerCreate(slot, "one more", &more), CVSK_KEY_FULL);

    // The statuses keep apart a name the key does not hold, an empty or null name, and a key that
    // does not exist. None of these calls removes anything.
    EXPECT_EQ(c_.removeContainer(nullptr, "ROOMY", "no such"), CVSK_NO_SUCH_CONTAINER);
    EXPECT_EQ(c_.removeContainer(nullptr, "ROOMY", ""), CVSK_BAD_ARGUMENT);
    EXPECT_EQ(c_.removeContainer(nullptr, "ROOMY", nullptr), CVSK_BAD_ARGUMENT);
    EXPECT_EQ(c_.removeContainer(nullptr, "NOT-THERE", "c0"), CVSK_KEY_NOT_FOUND);
    ASSERT_EQ(c_.removeContainer(nullptr, "ROOMY", "c0"), 0u);
    EXPECT_EQ(c_.removeContainer(nullptr, "ROOMY", "c0"), CVSK_NO_SUCH_CONTAINER);

    EXPECT_EQ(f_.ContainerControl(handles[0], 1), CVSK_NO_SUCH_CONTAINER);
    PublicKeyRecord key;
    // Removing c0 moves c1 to the front of the list, yet its handle still leads to c1: a handle is
    // not a position.
    EXPECT_EQ(f_.PublicKeyExport(handles[1], 2, &key), 0u);
    ASSERT_EQ(f_.ContainerCreate(slot, "one more", &more), 0u);
    CvskContainerInfo infos[CVSK_MAX_CONTAINERS];
    uint32_t count = CVSK_MAX_CONTAINERS;
    ASSERT_EQ(c_.containers(nullptr, "ROOMY", infos, &count), 0u);
    ASSERT_EQ(count, CVSK_MAX_CONTAINERS);
    // The remaining containers keep their order and the new one goes to the end, not into the
    // place of the removed one.
    EXPECT_STREQ(infos[0].name, "c1");
    EXPECT_STREQ(infos[CVSK_MAX_CONTAINERS - 1].name, "one more");
}

// The outstanding challenge, the authentication and the selected file are each kept per thread.
// The test touches every one of them from a second thread and then shows that the first thread's
// is unchanged.
TEST_F(SoftKey, SessionsBelongToTheirThread) {
    Provision("SESSIONS", CVSK_DEVICE_RSA1024, 0x01020304);
    uint32_t slot = OnlySlot();
    uint32_t c = NewContainer(slot, "sessions", kRsa, 1024);
    PublicKeyRecord rec;
    ASSERT_EQ(f_.PublicKeyExport(c, 2, &rec), 0u);
    Pkey key = KeyFromRecord(rec);
    Bytes infoDer = RequestInfo(key.get(), "SESSIONS"), alg = AlgorithmId("2a864886f70d010105");
    auto sign = [&]() -> uint32_t {
        SigningParameters p{};
        p.requestHash = 0x80000002;
        p.deviceHash = 0x80000002;
        p.deviceKeyFile = 0x7000;
        p.requestInfo = infoDer.data();
        p.requestInfoLength = uint32_t(infoDer.size());
        p.signatureAlgorithm = alg.data();
        p.signatureAlgorithmLength = uint32_t(alg.size());
        p.requestSignatureLength = p.deviceSignatureLength = 256;
        p.reservedAreaSize = 2048;
        return f_.SignRequest(c, 2, &p);
    };

    // Another thread's challenge leaves this thread's outstanding.
    uint8_t challenge[8];
    uint32_t len = sizeof challenge;
    ASSERT_EQ(f_.GetChallenge(slot, challenge, &len), 0u);
    EXPECT_EQ(OnAnotherThread([&] {
                  uint8_t other[8];
                  uint32_t n = sizeof other;
                  return f_.GetChallenge(slot, other, &n);
              }),
              0u);
    // Answers the challenge this thread got first. Had the other thread's request replaced it, the
    // authentication would fail.
    Bytes right = Des3(Kd(0x01020304).data(), WithComplement(challenge, 8));
    EXPECT_EQ(f_.DeviceAuthenticate(slot, 3, right.data(), 16), 0u);

    // An authentication signs once, and only for the thread that made it.
    EXPECT_EQ(OnAnotherThread(sign), CVSK_NOT_AUTHENTICATED);
    // The other thread authenticates for itself, which adds nothing here. This thread's one
    // authentication pays for the first sign below, and the second is refused.
    EXPECT_EQ(OnAnotherThread([&] { return Authenticate(slot); }), 0u);
    EXPECT_EQ(sign(), 0u);
    EXPECT_EQ(sign(), CVSK_NOT_AUTHENTICATED);

    // The selected file is the thread's own.
    const uint8_t readHeader[7] = {0x80, 0xB0, 0, 0, 0, 0, 4};
    // Reads the first four bytes of whichever file the calling thread has selected.
    auto readFour = [&](Bytes& out) {
        out.assign(4, 0);
        uint32_t n = 4;
        return f_.Transmit(slot, readHeader, sizeof readHeader, out.data(), &n, 0);
    };
    ASSERT_EQ(f_.SelectFile(slot, CVSK_FILE_DEVICE_CERT), 0u);
    EXPECT_EQ(OnAnotherThread([&] { return f_.SelectFile(slot, CVSK_FILE_DEVICE_PUBLIC); }), 0u);
    Bytes got;
    ASSERT_EQ(readFour(got), 0u);
    Bytes cert = ReadFile(this, c_, "SESSIONS", CVSK_FILE_DEVICE_CERT);
    // The other thread selected the public key file in between, but this thread still reads its
    // certificate.
    EXPECT_EQ(got, Bytes(cert.begin(), cert.begin() + 4));
    // Every OnAnotherThread call runs on a new thread, so the selection made on the earlier one
    // does not carry over.
    EXPECT_EQ(OnAnotherThread([&] {
                  Bytes none;
                  return readFour(none);
              }),
              CVSK_SW_NO_CURRENT_FILE);
}

TEST_F(SoftKey, AnExchangeKeepsTheOtherThreadsOut) {
    Provision("HELD");
    uint32_t slot = OnlySlot();
    {
        // Bounds the wait for this block only. The scope ends before the second half, where a
        // thread has to wait until the exchange is over.
        LockWait wait("300");
        ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);
        // Another thread's begin, and its changes to the key, wait for the
        // bound and find the key busy; nor can it end this thread's exchange.
        struct Case {
            const char* name;
            std::function<uint32_t()> op;
        } cases[] = {
            {"begin", [&] { return f_.SlotBeginExchange(slot); }},
            {"container create",
             [&] {
                 uint32_t c = 0;
                 return f_.ContainerCreate(slot, "waits", &c);
             }},
        };
        for (const Case& cs : cases) {
            auto start = std::chrono::steady_clock::now();
            // A refusal must come as CVSK_KEY_BUSY and not before the bound has passed. Starting
            // the thread only adds to the measured time, so the lower limit holds on a slow
            // machine too.
            EXPECT_EQ(OnAnotherThread(cs.op), CVSK_KEY_BUSY) << cs.name;
            EXPECT_GE(std::chrono::steady_clock::now() - start, kShortWait) << cs.name;
        }
        EXPECT_EQ(OnAnotherThread([&] { return f_.SlotEndExchange(slot); }), CVSK_NOT_IN_EXCHANGE);
        uint32_t count = 0;
        // The thread that holds the exchange can still use the key. The count of 0 shows that the
        // refused creation was dropped and not carried out later.
        ASSERT_EQ(f_.ContainerEnumerate(slot, nullptr, &count), 0u);
        EXPECT_EQ(count, 0u);
        ASSERT_EQ(f_.SlotEndExchange(slot), 0u);
    }
    // A thread waiting when the exchange ends gets the key.
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);
    // Written by the waiter and read only after the join, so it needs no lock. Its first value is
    // no success, so a thread that did nothing would fail the test.
    uint32_t waited = ~0u;
    std::thread waiter([&] {
        waited = f_.SlotBeginExchange(slot);
        // The waiter must end its exchange itself, because no other thread can do it.
        if (waited == 0) waited = f_.SlotEndExchange(slot);
    });
    // Gives the waiter time to reach its begin while the key is held. If it is slower than that it
    // finds the key free, and the result is the same.
    corvane::testsupport::Pause(std::chrono::milliseconds(50));
    ASSERT_EQ(f_.SlotEndExchange(slot), 0u);
    waiter.join();
    EXPECT_EQ(waited, 0u);
    // An exchange a thread leaves open ends with the thread.
    LockWait wait("300");
    // The thread ends without ending its exchange. The begin below succeeds only if the module
    // released the key with the thread.
    ASSERT_EQ(OnAnotherThread([&] { return f_.SlotBeginExchange(slot); }), 0u);
    EXPECT_EQ(f_.SlotBeginExchange(slot), 0u);
    EXPECT_EQ(f_.SlotEndExchange(slot), 0u);
    // One end closes the exchange, so a second one finds none open.
    EXPECT_EQ(f_.SlotEndExchange(slot), CVSK_NOT_IN_EXCHANGE);
}

}  // namespace
