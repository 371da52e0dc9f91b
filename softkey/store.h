// The software key's store: one file per key holding all its state, the
// manufacturer CA, pending faults; atomic writes and cross-process locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"
#include "corvane/softkey_control.h"
#include "crypto.h"

namespace corvane::softkey {

constexpr size_t kMaxSerial = 28;
// Keys plugged at once: the library enumerates this many slots, and a
// middleware reporting more makes every enumeration fail.
constexpr size_t kMaxPlugged = 32;
constexpr size_t kMaxContainers = CVSK_MAX_CONTAINERS;
constexpr size_t kMaxContainerName = 259;
constexpr size_t kMaxFileSize = 65535;  // READ BINARY offsets are 16 bits

struct KeyPair {
    KeyFamily family = KeyFamily::none;
    uint32_t bits = 0;
    uint32_t flags = 0;
    std::string pem;  // PKCS#8
    Bytes certificate;
};

struct Container {
    uint32_t id = 0;
    std::string name;
    bool controlSet = false;
    uint32_t controlValue = 0;
    std::array<KeyPair, 3> pairs;  // by key spec; [0] unused
};

struct KeyState {
    KeyState() = default;
    KeyState(const KeyState&) = default;
    KeyState(KeyState&&) = default;
    KeyState& operator=(const KeyState&) = default;
    KeyState& operator=(KeyState&&) = default;
    ~KeyState();  // cleanses the private keys and the authentication key

    std::string serial;
    bool plugged = false;
    uint32_t generation = 0;  // raised at every plug: slot handles of an earlier plug die
    uint64_t created = 0;     // ns since the epoch; enumeration order
    uint32_t deviceNumber = 0;
    uint32_t deviceKey = 0;  // CVSK_DEVICE_*
    std::array<uint8_t, 16> authKey{};
    Bytes deviceCertificate;    // file 0x5000
    Bytes devicePublic;         // file 0x6000, 264 bytes
    std::string devicePrivate;  // file 0x7000, PKCS#8 PEM
    uint32_t nextContainerId = 1;
    std::vector<Container> containers;

    Container* FindContainer(uint32_t id);
};

// A serial is 1 to 28 printable ASCII characters: what a key file may hold.
bool ValidSerial(std::string_view serial);
// Why a new key may not take this serial, empty when it may. Beyond
// ValidSerial a serial must survive the texts it goes into: the serial list
// joined by '|' and the subject CN=<serial> in every text form of a name
// (comma-joined, RFC 4514, OpenSSL's /-joined one-line form). So none of
// | , = + ; " \ < > # / and no space at either end.
std::string SerialRefusal(std::string_view serial);

// Key-file encoding (exposed for tests of the format).
Bytes EncodeKey(const KeyState& key);
// CVSK_OK or CVSK_KEY_DAMAGED with the reason.
uint32_t DecodeKey(ByteSpan file, KeyState* key, std::string* why);

// Exclusive lock on a lock file across processes (platform/store_lock.h:
// flock, LockFileEx on Windows) and threads, re-entrant within the thread: a
// second acquire by the holding thread only counts. Other threads of the
// process queue for it in turn. Every wait ends with CVSK_KEY_BUSY after
// CORVANE_SOFTKEY_LOCK_WAIT_MS (default 10 s); a lock file that is a symlink
// or not a regular file gives CVSK_LOCK_FAILED. The lock file is open only
// while the lock is held or waited for.
class FileLock {
public:
    explicit FileLock(std::string path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    uint32_t status() const { return status_; }

    static uint32_t Acquire(const std::string& path);
    static void Release(const std::string& path);

private:
    std::string path_;
    uint32_t status_;
};

struct StoreEntry {
    std::string serial;
    bool damaged = false;
    std::string reason;
    KeyState key;
};

class Store {
public:
    explicit Store(std::string dir) : dir_(std::move(dir)) {}
    // The store of the environment: CORVANE_SOFTKEY_DIR, else
    // $XDG_DATA_HOME/corvane-softkey, else ~/.local/share/corvane-softkey.
    static std::string DefaultDir();

    const std::string& dir() const { return dir_; }
    std::string KeyPath(std::string_view serial) const;
    std::string KeyLockPath(std::string_view serial) const;
    std::string StoreLockPath() const;
    // Taken before any other lock by whatever plugs a key, so that the
    // count of plugged keys and the plug are one step.
    std::string PlugLockPath() const;

    // Whether the directory may be used: an absolute path to a directory of
    // this user that no one else can write and that this user can read
    // (followed when it is a link; its target is judged). CVSK_OK;
    // CVSK_KEY_NOT_FOUND when it does not exist; CVSK_STORE_UNSAFE or
    // CVSK_NO_STORE, with `why` naming the directory and what is wrong.
    uint32_t Check(std::string* why = nullptr) const;
    // Creates the directory (0700) with missing parents; an existing one
    // must pass Check and is set to 0700.
    uint32_t CreateDirectory(std::string* why = nullptr) const;
    // Every key file, sorted by creation then serial; damaged ones marked.
    // A missing directory holds no keys; an unusable one fails as Check.
    uint32_t List(std::vector<StoreEntry>* out, std::string* why = nullptr) const;
    // CVSK_KEY_NOT_FOUND, CVSK_KEY_DAMAGED (why filled), a failure of Check
    // (why filled) or CVSK_OK. A key file that is not a regular file (a FIFO,
    // a link) is damaged, never waited on or followed.
    uint32_t Load(std::string_view serial, KeyState* key, std::string* why = nullptr) const;
    // Atomic replacement of the key's file; the caller holds the key's lock.
    uint32_t Save(const KeyState& key) const;
    uint32_t Remove(std::string_view serial) const;

    // The manufacturer CA (created under the store lock when absent).
    uint32_t EnsureCa(std::string* why = nullptr) const;
    uint32_t LoadCa(Cert* cert, Pkey* key, std::string* why = nullptr) const;

    // Makes a key; why says what went wrong in words. A serial SerialRefusal
    // refuses: CVSK_BAD_SERIAL; plugged with kMaxPlugged keys plugged
    // already: CVSK_TOO_MANY_PLUGGED.
    uint32_t Provision(std::string_view serial, uint32_t deviceKey, uint32_t deviceNumber,
                       bool plugged, std::string* why) const;
    // Plugs (a new plug: slot handles of the last one die) or unplugs a key.
    // Plugging one more than kMaxPlugged keys: CVSK_TOO_MANY_PLUGGED.
    uint32_t Plug(std::string_view serial, bool plugged, std::string* why) const;

    // Removes the container called `name` from the key, with its key pairs
    // and certificates, under the key's lock. CVSK_NO_SUCH_CONTAINER when the
    // key holds none of that name; why says what went wrong in words.
    uint32_t RemoveContainer(std::string_view serial, std::string_view name,
                             std::string* why) const;

    // What keeps the store, or the key of `serial` in it (empty: the store
    // alone), from being used: the directory, the CA, the key's file, its
    // plug state, its lock file (never waited for), its device key files,
    // its room for containers, pending faults. Changes nothing. CVSK_OK with
    // why empty when nothing is wrong; else the first problem's status and
    // why, naming the directory or file.
    uint32_t Diagnose(std::string_view serial, std::string* why) const;

    // The HID device list the store keeps for its plugged keys, so that a
    // library reading CORVANE_SYSFS_ROOT=<root> counts them as key devices:
    // one entry <root>/bus/hid/devices/0003:VVVV:PPPP.NNNN per plugged key,
    // kept by every plug, unplug, provisioning and removal. Off until set.
    // SetHidRoot with an absolute root turns it on (and lays the entries
    // out); with an empty one turns it off and removes the entries it made.
    uint32_t SetHidRoot(const std::string& root, std::string* why) const;
    // The root set, empty when off.
    uint32_t HidRoot(std::string* root, std::string* why = nullptr) const;
    // Makes the entries match the plugged keys: entries of keys no longer
    // plugged go, plugged keys without one get one; entries it did not make
    // are left alone. CVSK_OK when off.
    uint32_t SyncHid(std::string* why = nullptr) const;

    // Faults: the next count calls of op fail with status.
    uint32_t SetFault(uint32_t op, uint32_t count, uint32_t status) const;
    uint32_t ClearFaults() const;
    // True when a pending fault of op fired; its status in `status`.
    bool TakeFault(uint32_t op, uint32_t* status) const;

private:
    uint32_t ProvisionKey(std::string_view serial, uint32_t deviceKey, uint32_t deviceNumber,
                          bool plugged, std::string* why) const;
    uint32_t PlugKey(std::string_view serial, bool plugged, std::string* why) const;
    uint32_t RemoveKey(std::string_view serial) const;

    std::string dir_;
};

// Replaces dir/name atomically: temporary file in dir, write, flush to
// disk, rename over the file, flush of the directory (platform/
// store_files.h). Leftover temporaries of the same name are removed first
// (the caller holds the lock that guards name).
uint32_t WriteFileAtomic(const std::string& dir, const std::string& name, ByteSpan data);
// Whole regular file, at most `limit` bytes, never through a link and never
// waited on; CVSK_KEY_NOT_FOUND when absent, else CVSK_STORE_IO with what is
// wrong in `why` ("is a FIFO, not a regular file").
uint32_t ReadWholeFile(const std::string& path, Bytes* out, size_t limit,
                       std::string* why = nullptr);

}  // namespace corvane::softkey
