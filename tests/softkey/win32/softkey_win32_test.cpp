// The software key on Windows: the store's access list and location, lock
// files that are no plain files, the HID list that is the system's, and
// other processes (softkey_child.exe, started with CreateProcessW) sharing
// one key, in the forms the POSIX tests give them with fork.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "pause.h"
#include "softkey_fixture.h"

namespace {

using namespace softkey_test;

std::wstring Wide(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), int(w.size()));
    w.resize(n > 0 ? size_t(n - 1) : 0);
    return w;
}

std::string Narrow(const wchar_t* w) {
    std::string s(std::wcslen(w) * 3 + 1, '\0');
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), int(s.size()), nullptr, nullptr);
    s.resize(n > 0 ? size_t(n - 1) : 0);
    return s;
}

// This process's user, as SID text.
std::string UserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::vector<BYTE> info(512);
    DWORD size = 0;
    std::string text;
    wchar_t* str = nullptr;
    if (GetTokenInformation(token, TokenUser, info.data(), DWORD(info.size()), &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &str)) {
        text = Narrow(str);
        LocalFree(str);
    }
    CloseHandle(token);
    return text;
}

// Replaces the directory's access list with an SDDL one; "%U" is this user.
void SetAcl(const std::string& dir, std::string sddl) {
    for (size_t at; (at = sddl.find("%U")) != std::string::npos;) sddl.replace(at, 2, UserSid());
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(),
                                                                     SDDL_REVISION_1, &sd, nullptr))
        << sddl;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD rc = SetNamedSecurityInfoW(Wide(dir).data(), SE_FILE_OBJECT, what, nullptr, nullptr,
                                           dacl, nullptr);
    LocalFree(sd);
    ASSERT_EQ(rc, DWORD(ERROR_SUCCESS)) << sddl;
}

// The directory's access list: whether it is protected, and its entries.
struct Acl {
    bool read = false, isProtected = false;
    struct Entry {
        BYTE type, flags;
        ACCESS_MASK mask;
        std::string sid;
    };
    std::vector<Entry> entries;
};

Acl AclOf(const std::string& dir) {
    Acl acl;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(Wide(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return acl;
    acl.read = dacl != nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    acl.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
        wchar_t* str = nullptr;
        std::string sid;
        if (ConvertSidToStringSidW(&ace->SidStart, &str)) {
            sid = Narrow(str);
            LocalFree(str);
        }
        acl.entries.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, sid});
    }
    LocalFree(sd);
    return acl;
}

// As the system reports the directory's list, no account but this user,
// LocalSystem and the Administrators may add, remove or replace a file in
// it. (The list the key gives it, this user's alone, is checked exactly in
// os_test.cpp: Wine keeps no list of its own, it reports the file's mode.)
void ExpectOwnersAlone(const std::string& dir) {
    const Acl acl = AclOf(dir);
    ASSERT_TRUE(acl.read) << dir;
    const ACCESS_MASK write = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                              WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    bool mine = false;
    for (const Acl::Entry& e : acl.entries) {
        if (e.type != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (e.sid == UserSid()) {
            mine = mine || (e.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
        } else if ((e.mask & write) != 0) {
            EXPECT_TRUE(e.sid == "S-1-5-18" || e.sid == "S-1-5-32-544") << dir << ": " << e.sid;
        }
    }
    EXPECT_TRUE(mine) << dir << ": no full access for this user";
}

// An environment variable set for one scope, put back after it.
class EnvFor {
public:
    EnvFor(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvFor() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// softkey_child.exe with these arguments, its standard input and output
// pipes of ours; it inherits this process's environment.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::wstring line = L"\"" + Wide(CORVANE_SOFTKEY_CHILD) + L"\"";
        for (const std::string& a : args) line += L" \"" + Wide(a) + L"\"";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (!CreatePipe(&childIn, &toChild_, &inherit, 0) ||
            !CreatePipe(&fromChild_, &childOut, &inherit, 0))
            return;
        SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = childIn;
        si.hStdOutput = childOut;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &pi)) {
            process_ = pi.hProcess;
            CloseHandle(pi.hThread);
        }
        CloseHandle(childIn);
        CloseHandle(childOut);
    }
    ~Child() {
        CloseInput();
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 60000);
            CloseHandle(process_);
        }
        if (fromChild_ != nullptr) CloseHandle(fromChild_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return process_ != nullptr; }
    // Whether `n` bytes of its output arrived within `ms`.
    bool Read(void* out, DWORD n, DWORD ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            DWORD ready = 0;
            if (!PeekNamedPipe(fromChild_, nullptr, 0, nullptr, &ready, nullptr))
                return false;  // it ended
            if (ready >= n) {
                DWORD got = 0;
                return ReadFile(fromChild_, out, n, &got, nullptr) && got == n;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            Sleep(2);
        }
    }
    void CloseInput() {
        if (toChild_ != nullptr) CloseHandle(toChild_);
        toChild_ = nullptr;
    }
    // Its exit code, once it ended (within a minute); ~0u if it did not.
    uint32_t Wait() {
        CloseInput();
        DWORD code = ~0u;
        if (process_ == nullptr || WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_, &code))
            return ~0u;
        return code;
    }
    void Kill() { TerminateProcess(process_, 9); }

private:
    HANDLE process_ = nullptr, toChild_ = nullptr, fromChild_ = nullptr;
};

uint32_t InChild(const std::vector<std::string>& args) {
    Child child(args);
    EXPECT_TRUE(child.started());
    return child.Wait();
}

// A log both processes append to: each write lands whole at the end.
class AppendLog {
public:
    explicit AppendLog(const std::string& path)
        : h_(CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, 0, nullptr)) {}
    ~AppendLog() {
        if (ok()) CloseHandle(h_);
    }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    bool Write(const std::string& text) {
        DWORD done = 0;
        return WriteFile(h_, text.data(), DWORD(text.size()), &done, nullptr) &&
               done == text.size();
    }

private:
    HANDLE h_;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the store ----

TEST_F(SoftKey, StoreLocationFollowsTheEnvironment) {
    struct Case {
        const char *dir, *localAppData, *expect;
    } cases[] = {
        {"\\explicit", "\\local", "\\explicit"},
        {nullptr, "\\local", "\\local\\Corvane\\SoftKey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        EnvFor dir("CORVANE_SOFTKEY_DIR", c.dir ? (root_ + c.dir).c_str() : nullptr);
        EnvFor local("LOCALAPPDATA", (root_ + c.localAppData).c_str());
        std::string serial = std::string("LOC") + c.expect;
        std::replace(serial.begin(), serial.end(), '\\', '_');
        ASSERT_EQ(c_.provision(nullptr, serial.c_str(), CVSK_DEVICE_RSA1024, 1, 1), 0u);
        ASSERT_TRUE(std::filesystem::is_directory(root_ + c.expect));
        ExpectOwnersAlone(root_ + c.expect);
        EXPECT_EQ(Slots().size(), 1u);  // the slots see the same store
        char path[512];
        uint32_t length = sizeof path;
        ASSERT_EQ(c_.storePath(path, &length), 0u);
        EXPECT_EQ(std::string(path), root_ + c.expect);
    }
}

// A store another account could write or owns is refused, as the POSIX key
// refuses a mode others can write; LocalSystem and the Administrators, who
// can take any file, are as root there. So is a relative store path.
TEST_F(SoftKey, StoreOthersCouldChangeIsRefused) {
    Provision("MINE");
    ExpectOwnersAlone(store_);
    const std::string mine = "(A;OICI;FA;;;%U)";
    // The lists Wine keeps too (as the file's mode); os_test.cpp judges the rest.
    struct Row {
        const char* name;
        std::string acl;
        uint32_t status;
    } rows[] = {
        {"this user alone", "D:P" + mine, CVSK_OK},
        {"others may read", "D:P" + mine + "(A;OICI;FRFX;;;WD)", CVSK_OK},
        {"everyone may add files", "D:P" + mine + "(A;;0x2;;;WD)", CVSK_STORE_UNSAFE},
        {"everyone has all", "D:P" + mine + "(A;OICI;GA;;;WD)", CVSK_STORE_UNSAFE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetAcl(store_, r.acl);
        uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
        EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), r.status);
        CvskKeyInfo info;
        EXPECT_EQ(c_.info(nullptr, "MINE", &info), r.status);
        EXPECT_EQ(c_.provision(nullptr, "NEW", CVSK_DEVICE_RSA1024, 1, 1), r.status);
        char why[512];
        EXPECT_EQ(c_.check(nullptr, nullptr, why, sizeof why), r.status);
        if (r.status == CVSK_STORE_UNSAFE) {
            EXPECT_NE(std::string(why).find("store directory " + store_ + " is writable by"),
                      std::string::npos)
                << why;
        }
        if (r.status == CVSK_OK) {
            ASSERT_EQ(c_.remove(nullptr, "NEW"), 0u);
            ExpectOwnersAlone(store_);
        }
    }
    SetAcl(store_, "D:P" + mine);
    {
        EnvFor relative("CORVANE_SOFTKEY_DIR", "store");
        uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
        EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), CVSK_NO_STORE);
    }
}

// Owned by another account, where the system keeps the owner given.
TEST_F(SoftKey, AStoreOfAnotherAccountIsRefused) {
    Provision("MINE");
    PSID users = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users));
    const DWORD given =
        SetNamedSecurityInfoW(Wide(store_).data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              users, nullptr, nullptr, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const bool kept =
        given == ERROR_SUCCESS &&
        GetNamedSecurityInfoW(Wide(store_).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS &&
        owner != nullptr && EqualSid(owner, users);
    LocalFree(sd);
    FreeSid(users);
    if (!kept)
        GTEST_SKIP()
            << "the system does not keep another owner given to the store (Wine keeps none)";
    uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
    EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), CVSK_STORE_UNSAFE);
    char why[512];
    EXPECT_EQ(c_.check(nullptr, nullptr, why, sizeof why), CVSK_STORE_UNSAFE);
    EXPECT_NE(std::string(why).find("is owned by another account"), std::string::npos) << why;
}

// A directory where a store file should be is a damaged file; the other
// keys and the store's other files stay usable.
TEST_F(SoftKey, DirectoriesInTheStoreAreDamagedFiles) {
    Provision("GOOD");
    Provision("OTHER");
    const std::string other = store_ + "\\" + HexOf("OTHER") + ".key", copy = root_ + "\\other.key";
    std::filesystem::copy_file(other, copy);
    std::filesystem::remove(other);
    std::filesystem::create_directory(other);
    EXPECT_EQ(Slots().size(), 1u);
    CvskKeyInfo info;
    EXPECT_EQ(c_.info(nullptr, "OTHER", &info), CVSK_KEY_DAMAGED);
    std::filesystem::remove(other);
    std::filesystem::copy_file(copy, other);
    EXPECT_EQ(Slots().size(), 2u);

    std::filesystem::create_directory(store_ + "\\faults");
    EXPECT_EQ(Slots().size(), 2u);
    EXPECT_EQ(c_.failNext(nullptr, CVSK_OP_SLOT_GET_INFO, 1, 7), CVSK_STORE_IO);
    std::filesystem::remove(store_ + "\\faults");
    std::filesystem::rename(store_ + "\\ca", root_ + "\\ca");
    std::filesystem::create_directory(store_ + "\\ca");
    EXPECT_EQ(c_.provision(nullptr, "NEW", CVSK_DEVICE_RSA1024, 1, 1), CVSK_STORE_IO);
    std::filesystem::remove(store_ + "\\ca");
    std::filesystem::rename(root_ + "\\ca", store_ + "\\ca");
    Provision("NEW");
}

// The library counts the system's HID devices on Windows: there is no list
// of files to keep.
TEST_F(SoftKey, HidTreeIsTheSystemsOwn) {
    Provision("HID");
    EXPECT_EQ(c_.hid(nullptr, (root_ + "\\sys").c_str()), CVSK_NOT_SUPPORTED);
    EXPECT_FALSE(std::filesystem::exists(root_ + "\\sys"));
    EXPECT_EQ(c_.hid(nullptr, nullptr), 0u);
}

// ---- other processes ----

TEST_F(SoftKey, InjectedFaultsReachOtherProcesses) {
    Provision("FAULT");
    uint32_t slot = OnlySlot();
    ASSERT_EQ(c_.failNext(nullptr, CVSK_OP_CONTAINER_CREATE, 1, 0x0A0000FFu), 0u);
    EXPECT_EQ(InChild({"create", "FAULT", "x"}), 0x0A0000FFu);
    uint32_t h = 0;
    EXPECT_EQ(f_.ContainerCreate(slot, "x", &h), 0u);
}

TEST_F(SoftKey, ExchangesOfTwoProcessesNeverInterleave) {
    Provision("LOCK");
    const std::string log = root_ + "\\log";
    AppendLog out(log);
    ASSERT_TRUE(out.ok());
    const uint32_t slot = OnlySlot();
    auto bracket = [&](char who) {
        for (int i = 0; i < 25; ++i) {
            if (f_.SlotBeginExchange(slot) != 0 || !out.Write({who, '('})) return false;
            corvane::testsupport::Pause(std::chrono::microseconds(300));
            uint32_t c = 0;  // work on the key inside the bracket
            if (f_.ContainerEnumerate(slot, nullptr, &c) != 0 || !out.Write({who, ')'}))
                return false;
            if (f_.SlotEndExchange(slot) != 0) return false;
        }
        return true;
    };
    Child child({"bracket", "LOCK", "c(", "c)", "25", "300", log});
    ASSERT_TRUE(child.started());
    const bool ok = bracket('p');
    EXPECT_EQ(child.Wait(), 0u);
    EXPECT_TRUE(ok);
    const std::string text = ReadText(log);
    ASSERT_EQ(text.size(), 200u);
    for (size_t i = 0; i < text.size(); i += 4) {
        EXPECT_EQ(text[i + 1], '(');
        EXPECT_EQ(text[i + 3], ')');
        ASSERT_EQ(text[i], text[i + 2]) << "interleaved at " << i << ": " << text.substr(i, 4);
    }
    EXPECT_NE(text.find('c'), std::string::npos);
    EXPECT_NE(text.find('p'), std::string::npos);
}

TEST_F(SoftKey, ExchangesOfThreadsAndProcessesNeverInterleave) {
    Provision("THREADS");
    const uint32_t slot = OnlySlot();
    const std::string log = root_ + "\\log";
    AppendLog out(log);
    ASSERT_TRUE(out.ok());
    auto bracket = [&](char who, int rounds) {
        bool ok = true;
        for (int i = 0; i < rounds && ok; ++i) {
            ok = f_.SlotBeginExchange(slot) == 0 && out.Write(std::string(1, who));
            corvane::testsupport::Pause(std::chrono::microseconds(200));
            ok = ok && out.Write(std::string(1, char(who - 32))) && f_.SlotEndExchange(slot) == 0;
        }
        return ok;
    };
    Child child({"bracket", "THREADS", "c", "C", "60", "200", log});
    ASSERT_TRUE(child.started());
    bool ok1 = false, ok2 = false;
    std::thread t1([&] { ok1 = bracket('p', 30); }), t2([&] { ok2 = bracket('q', 30); });
    t1.join();
    t2.join();
    EXPECT_EQ(child.Wait(), 0u);
    EXPECT_TRUE(ok1 && ok2);
    const std::string text = ReadText(log);
    ASSERT_EQ(text.size(), 240u);
    for (size_t i = 0; i < text.size(); i += 2) {
        ASSERT_TRUE(text[i] == 'p' || text[i] == 'q' || text[i] == 'c') << i << ": " << text;
        ASSERT_EQ(text[i + 1], char(text[i] - 32)) << "interleaved at " << i << ": " << text;
    }
}

// Begun twice in this process, the exchange keeps another process out until
// it has ended twice.
TEST_F(SoftKey, ExchangeIsReentrantWithinAProcess) {
    Provision("REENTER");
    const uint32_t slot = OnlySlot();
    EXPECT_EQ(f_.SlotEndExchange(slot), CVSK_NOT_IN_EXCHANGE);
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);  // would deadlock if not re-entrant
    uint32_t c = 0;
    ASSERT_EQ(f_.ContainerCreate(slot, "inside", &c), 0u);  // mutations inside the bracket
    Child child({"begin-signal", "REENTER"});
    ASSERT_TRUE(child.started());
    char x = 0;
    ASSERT_EQ(f_.SlotEndExchange(slot), 0u);
    EXPECT_FALSE(child.Read(&x, 1, 300));  // still held once
    ASSERT_EQ(f_.SlotEndExchange(slot), 0u);
    EXPECT_TRUE(child.Read(&x, 1, 10000));
    EXPECT_EQ(child.Wait(), 0u);
}

TEST_F(SoftKey, ALockHeldByAnotherProcessEndsTheWaitBusy) {
    Provision("BUSY");
    const uint32_t slot = OnlySlot();
    LockWait wait("300");
    const std::string keyLock = store_ + "\\" + HexOf("BUSY") + ".lock",
                      storeLock = store_ + "\\.lock";
    struct Case {
        const char* name;
        std::string lockFile;
        std::function<uint32_t()> op;
    } cases[] = {
        {"begin", keyLock, [&] { return f_.SlotBeginExchange(slot); }},
        {"container create", keyLock,
         [&] {
             uint32_t c = 0;
             return f_.ContainerCreate(slot, "waits", &c);
         }},
        {"key removal", keyLock, [&] { return c_.remove(nullptr, "BUSY"); }},
        {"provisioning", storeLock,
         [&] { return c_.provision(nullptr, "OTHER", CVSK_DEVICE_RSA1024, 1, 1); }},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        Child holder({"hold", cs.lockFile});
        ASSERT_TRUE(holder.started());
        char held = 0;
        ASSERT_TRUE(holder.Read(&held, 1, 30000));
        ASSERT_EQ(held, 'y');
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cs.op(), CVSK_KEY_BUSY);
        EXPECT_GE(std::chrono::steady_clock::now() - start, kShortWait);
        EXPECT_EQ(holder.Wait(), 0u);
    }
    // Nothing changed meanwhile, and the key is usable once the lock is free.
    EXPECT_EQ(Slots().size(), 1u);
    uint32_t count = ~0u;
    ASSERT_EQ(f_.ContainerEnumerate(slot, nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);
    EXPECT_EQ(f_.SlotEndExchange(slot), 0u);
}

// A lock file this process never opened, planted as a directory, is refused
// in another process: the key and the plant are both made there.
TEST_F(SoftKey, LockFilesThatAreNotPlainFilesAreRefused) {
    ASSERT_EQ(InChild({"provision", "LOCKFILE", "1"}), 0u);
    const std::string lock = store_ + "\\" + HexOf("LOCKFILE") + ".lock";
    std::filesystem::remove(lock);
    ASSERT_TRUE(std::filesystem::create_directory(lock));
    EXPECT_EQ(InChild({"begin", "LOCKFILE"}), CVSK_LOCK_FAILED);
    EXPECT_EQ(InChild({"create", "LOCKFILE", "refused"}), CVSK_LOCK_FAILED);
    char why[512];
    EXPECT_EQ(c_.check(nullptr, "LOCKFILE", why, sizeof why), CVSK_LOCK_FAILED);
    EXPECT_NE(
        std::string(why).find("the lock file " + lock + " of key \"LOCKFILE\" is a directory"),
        std::string::npos)
        << why;
    std::filesystem::remove(lock);
    EXPECT_EQ(InChild({"begin", "LOCKFILE"}), 0u);
}

// The check names the first thing that keeps a key from working, and
// changes nothing, asked here or in another process.
TEST_F(SoftKey, StoreCheckNamesTheProblem) {
    char why[512];
    EXPECT_EQ(c_.check(nullptr, nullptr, why, sizeof why), CVSK_NO_STORE);
    EXPECT_NE(std::string(why).find("store directory " + store_ + " does not exist"),
              std::string::npos)
        << why;
    // Made in other processes: this one keeps no lock file of the key open,
    // so that the cases can plant and remove it.
    ASSERT_EQ(InChild({"provision", "SOUND", "1"}), 0u);
    ASSERT_EQ(InChild({"provision", "OTHER", "1"}), 0u);
    const std::string lock = store_ + "\\" + HexOf("SOUND") + ".lock";
    const std::string file = store_ + "\\" + HexOf("SOUND") + ".key";
    const std::string original = ReadText(file);
    std::unique_ptr<Child> holder;
    struct Case {
        const char* name;
        std::function<void()> plant;
        uint32_t status;
        std::string says;
    };
    const Case cases[] = {
        {"sound", [] {}, CVSK_OK, ""},
        {"unplugged",
         [&] {
             ASSERT_EQ(InChild({"plug", "SOUND", "0"}), 0u);
         },
         CVSK_NO_SUCH_SLOT, "key \"SOUND\" is unplugged"},
        {"a directory as the lock file",
         [&] {
             std::filesystem::remove(lock);
             ASSERT_TRUE(std::filesystem::create_directory(lock));
         },
         CVSK_LOCK_FAILED,
         "the lock file " + lock + " of key \"SOUND\" is a directory, not a regular file"},
        {"the lock held elsewhere",
         [&] {
             holder = std::make_unique<Child>(std::vector<std::string>{"hold", lock});
             char held = 0;
             ASSERT_TRUE(holder->Read(&held, 1, 30000));
             ASSERT_EQ(held, 'y');
         },
         CVSK_KEY_BUSY, "another process holds its lock"},
        {"another key in file 6000",
         [&] {
             Bytes other = ReadFile(this, c_, "OTHER", 0x6000);
             ASSERT_EQ(c_.fileWrite(nullptr, "SOUND", 0x6000, other.data(), uint32_t(other.size())),
                       0u);
         },
         CVSK_BAD_DATA,
         "its device key file (0x6000) does not hold the key of its device certificate"},
        {"a damaged key file",
         [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << "junk"; },
         CVSK_KEY_DAMAGED, "key \"SOUND\" is damaged: file too short (" + file + ")"},
        {"a pending fault",
         [&] { ASSERT_EQ(c_.failNext(nullptr, CVSK_OP_SIGN_REQUEST, 2, CVSK_AUTH_FAILED), 0u); },
         CVSK_AUTH_FAILED, "the next 2 calls of operation 332 fail with 0x0A00000D"},
        {"a store others can write", [&] { SetAcl(store_, "D:P(A;OICI;FA;;;%U)(A;;0x2;;;WD)"); },
         CVSK_STORE_UNSAFE, "is writable by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        std::memset(why, 'x', sizeof why);
        EXPECT_EQ(InChild({"check", "SOUND"}), c.status);
        EXPECT_EQ(c_.check(nullptr, "SOUND", why, sizeof why), c.status);
        EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
        if (c.status == CVSK_OK) {
            EXPECT_STREQ(why, "");
        }
        // Mend what was planted for the next case.
        SetAcl(store_, "D:P(A;OICI;FA;;;%U)");
        (void)c_.failNext(nullptr, CVSK_OP_SIGN_REQUEST, 0, CVSK_AUTH_FAILED);
        if (holder) {
            EXPECT_EQ(holder->Wait(), 0u);
        }
        holder.reset();
        std::filesystem::remove(lock);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
    }
}

// No file of the store stays open between operations: the key's files,
// its lock files among them, can go as on POSIX (an open file cannot).
TEST_F(SoftKey, NothingOfTheStoreStaysOpenBetweenOperations) {
    Provision("CLOSED");
    const uint32_t slot = OnlySlot();
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);
    uint32_t c = 0;
    ASSERT_EQ(f_.ContainerCreate(slot, "closed", &c), 0u);
    ASSERT_EQ(f_.SlotEndExchange(slot), 0u);
    for (const auto& e : std::filesystem::directory_iterator(store_)) {
        SCOPED_TRACE(e.path().string());
        ASSERT_TRUE(std::filesystem::remove(e.path()));
        EXPECT_FALSE(std::filesystem::exists(e.path()));  // no open file keeps the name
    }
    EXPECT_TRUE(std::filesystem::remove(store_));
}

// Unloading the module ends an exchange left open: another process gets
// the key at once.
TEST_F(SoftKey, AnUnloadEndsTheExchangesLeftOpen) {
    Provision("UNLOAD");
    ASSERT_EQ(f_.SlotBeginExchange(OnlySlot()), 0u);
    LockWait wait("300");
    EXPECT_EQ(InChild({"begin", "UNLOAD"}), CVSK_KEY_BUSY);
    Reload();
    EXPECT_EQ(InChild({"begin", "UNLOAD"}), 0u);
}

TEST_F(SoftKey, ProcessesChangingOneKeyAtOnceLoseNothing) {
    Provision("SHARED");
    constexpr int kProcs = 4, kEach = 4;
    std::vector<std::unique_ptr<Child>> children;
    for (int k = 0; k < kProcs; ++k) {
        children.push_back(std::make_unique<Child>(std::vector<std::string>{
            "mutate", "SHARED", std::to_string(k), std::to_string(kEach)}));
        ASSERT_TRUE(children.back()->started());
    }
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0u);
    CvskContainerInfo infos[TZ_MAX_CONTAINERS];
    uint32_t count = TZ_MAX_CONTAINERS;
    ASSERT_EQ(c_.containers(nullptr, "SHARED", infos, &count), 0u);
    ASSERT_EQ(count, uint32_t(kProcs * kEach));
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.insert(infos[i].name);
        EXPECT_EQ(infos[i].keyType[2], kSm2) << infos[i].name;
        EXPECT_EQ(infos[i].certificateLength[2], 260u) << infos[i].name;
    }
    EXPECT_EQ(names.size(), count);
}

TEST_F(SoftKey, SurvivesKillsDuringCertificateWrites) {
    Provision("CRASH");
    const uint32_t slot = OnlySlot();
    const uint32_t c = NewContainer(slot, "crash", kRsa, 1024);
    Bytes first = SyntheticCert(0);
    ASSERT_EQ(f_.CertificateWrite(c, 2, first.data(), uint32_t(first.size())), 0u);
    std::mt19937 rng(12345);
    uint32_t next = 1, last = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        Child writer({"write-certs", "CRASH", std::to_string(next)});
        ASSERT_TRUE(writer.started());
        // Once the child is writing, kill it at a random moment.
        uint32_t acked = last, n = 0;
        if (writer.Read(&n, 4, 30000)) acked = n;
        corvane::testsupport::Pause(std::chrono::microseconds(rng() % 15000));
        writer.Kill();
        ASSERT_EQ(writer.Wait(), 9u) << "child stopped by itself";
        ASSERT_EQ(acked, next) << "child wrote nothing";
        while (writer.Read(&n, 4, 0)) acked = n;

        // The store loads and holds the last acknowledged write or the one after it.
        CvskKeyInfo info;
        ASSERT_EQ(c_.info(nullptr, "CRASH", &info), 0u);
        uint32_t len = 0;
        ASSERT_EQ(c_.certificate(nullptr, "CRASH", 0, 2, nullptr, &len), 0u);
        Bytes stored(len);
        ASSERT_EQ(c_.certificate(nullptr, "CRASH", 0, 2, stored.data(), &len), 0u);
        const uint32_t have = CertNumber(stored);
        EXPECT_TRUE(have == acked || have == acked + 1) << have << " after ack " << acked;

        // The next write goes through whatever the kill left behind, and clears it.
        Bytes cert = SyntheticCert(have + 1);
        ASSERT_EQ(f_.CertificateWrite(c, 2, cert.data(), uint32_t(cert.size())), 0u);
        EXPECT_EQ(TempFiles(store_), 0u);
        last = next = have + 1;
        ++next;
    }
    EXPECT_GE(last, 60u);  // every child wrote
}

}  // namespace
