// The store's access lists on Windows, judged and made without the file
// system: Wine keeps no list of a file's own (it reports one made from the
// file's mode), so the lists themselves are tested here.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "corvane/softkey_status.h"
#include "platform/win32/security.h"

namespace corvane::softkey::os {
namespace {

// Three UTF-8 bytes are room enough for one UTF-16 unit, since a surrogate pair takes four bytes
// for its two units. The length -1 makes the call convert and count the terminator too, so one is
// taken off the result; a failed call returns 0 and gives an empty string.
std::string Narrow(const wchar_t* w) {
    std::string s(std::wcslen(w) * 3 + 1, '\0');
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), int(s.size()), nullptr, nullptr);
    s.resize(n > 0 ? size_t(n - 1) : 0);
    return s;
}

// UTF-8 text never becomes more UTF-16 units than it has bytes, so size plus one holds the text
// and its terminator.
std::wstring Wide(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), int(w.size()));
    w.resize(n > 0 ? size_t(n - 1) : 0);
    return w;
}

// The system allocates the string, so it is copied and then given back with LocalFree. A SID that
// cannot be put into words gives an empty string.
std::string SidText(PSID sid) {
    wchar_t* str = nullptr;
    if (!ConvertSidToStringSidW(sid, &str)) return {};
    std::string text = Narrow(str);
    LocalFree(str);
    return text;
}

// Most rows keep this user as owner with the same full access entry and add one entry more, so the
// verdict turns on that addition. The last two change something else: one leaves the list out, the
// other names a different owner.
TEST(StoreAccess, ListsOthersCouldWriteThroughAreRefused) {
    UserSids me;
    ASSERT_TRUE(me.Load());
    const std::string user = SidText(me.user());
    ASSERT_FALSE(user.empty());
    // Full access that files (OI) and directories (CI) made below inherit. Without the user's own
    // SID here, the rows would not describe the account the test runs as.
    const std::string mine = "(A;OICI;FA;;;" + user + ")";
    struct Row {
        const char* name;
        // The third field of an entry is the rights and the sixth the account, and a code can mean
        // different things in each: in (A;;WD;;;WD) the first WD is the right to change the list,
        // the second is Everyone, S-1-1-0. IO makes an entry count only for what is made below,
        // which is still refused for Everyone but accepted for CO, the creator and owner.
        std::string sddl;  // owner and access list
        uint32_t status;
        // Looked for within the message and not compared with the whole of it, so a row can give
        // just the SID or a phrase.
        const char* says;
    } rows[] = {
        {"this user alone", "O:" + user + "D:P" + mine, CVSK_OK, ""},
        {"others may read and pass", "O:" + user + "D:P" + mine + "(A;OICI;FRFX;;;WD)", CVSK_OK,
         ""},
        {"LocalSystem and the Administrators",
         "O:" + user + "D:P" + mine + "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", CVSK_OK, ""},
        {"the owner of what is made below", "O:" + user + "D:P" + mine + "(A;OICIIO;FA;;;CO)",
         CVSK_OK, ""},
        {"a denied entry grants nothing", "O:" + user + "D:P(D;;FA;;;WD)" + mine, CVSK_OK, ""},
        {"everyone may add files", "O:" + user + "D:P" + mine + "(A;;0x2;;;WD)", CVSK_STORE_UNSAFE,
         "is writable by Everyone (S-1-1-0)"},
        {"everyone may add directories", "O:" + user + "D:P" + mine + "(A;;0x4;;;WD)",
         CVSK_STORE_UNSAFE, "S-1-1-0"},
        {"the users may write", "O:" + user + "D:P" + mine + "(A;OICI;FW;;;BU)", CVSK_STORE_UNSAFE,
         "S-1-5-32-545"},
        {"authenticated users may delete files", "O:" + user + "D:P" + mine + "(A;;0x40;;;AU)",
         CVSK_STORE_UNSAFE, "S-1-5-11"},
        {"everyone may delete the directory", "O:" + user + "D:P" + mine + "(A;;SD;;;WD)",
         CVSK_STORE_UNSAFE, "S-1-1-0"},
        {"everyone may change the list", "O:" + user + "D:P" + mine + "(A;;WD;;;WD)",
         CVSK_STORE_UNSAFE, "S-1-1-0"},
        {"everyone may take it", "O:" + user + "D:P" + mine + "(A;;WO;;;WD)", CVSK_STORE_UNSAFE,
         "S-1-1-0"},
        {"everyone has all", "O:" + user + "D:P" + mine + "(A;OICI;GA;;;WD)", CVSK_STORE_UNSAFE,
         "S-1-1-0"},
        {"everyone may write", "O:" + user + "D:P" + mine + "(A;OICI;GW;;;WD)", CVSK_STORE_UNSAFE,
         "S-1-1-0"},
        {"everyone may write what is made below", "O:" + user + "D:P" + mine + "(A;OICIIO;FA;;;WD)",
         CVSK_STORE_UNSAFE, "S-1-1-0"},
        {"no list", "O:" + user, CVSK_STORE_UNSAFE, "has no access list"},
        {"owned by the users", "O:BUD:P" + mine, CVSK_STORE_UNSAFE,
         "is owned by another account (BUILTIN\\Users"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            Wide(r.sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
            << r.sddl;
        PSID owner = nullptr;
        BOOL defaulted = FALSE, present = FALSE;
        PACL dacl = nullptr;
        // The owner and the list point into the descriptor and are not copies, so sd must live
        // until JudgeAccess has returned.
        ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        std::string why;
        // Text without a D: part gives a descriptor whose present flag is FALSE, and the list
        // pointer means nothing then, so null is passed for it. Windows grants everyone full
        // access where there is no list, so that row expects a refusal.
        EXPECT_EQ(JudgeAccess(owner, present ? dacl : nullptr, me, "C:\\store", &why), r.status);
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
        LocalFree(sd);
    }
}

// A store others cannot enter is left with the list it has (the system may
// keep it in a form of its own); any other is given the key's.
TEST(StoreAccess, OnlyListsLettingOthersInAreReplaced) {
    UserSids me;
    ASSERT_TRUE(me.Load());
    const std::string mine = "(A;OICI;FA;;;" + SidText(me.user()) + ")";
    struct Row {
        const char* name;
        std::string dacl;
        // This is stricter than JudgeAccess: reading by others is enough for false. Everyone with
        // FR gives false here, while the test above accepts Everyone with FRFX.
        bool onlyMine;
    } rows[] = {
        {"this user alone", "D:P" + mine, true},
        {"with LocalSystem and the Administrators",
         "D:" + mine + "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        {"others denied", "D:(D;;FA;;;WD)" + mine, true},
        {"the owner of what is made below", "D:P" + mine + "(A;OICIIO;FA;;;CO)", true},
        {"others may read", "D:P" + mine + "(A;OICI;FR;;;WD)", false},
        {"the users may list it", "D:P" + mine + "(A;;0x1;;;BU)", false},
        {"no list", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PSECURITY_DESCRIPTOR sd = nullptr;
        PACL dacl = nullptr;
        // With no text there is nothing to convert: dacl stays null and OnlyMine is asked about a
        // missing list. sd stays null as well, which LocalFree accepts.
        if (!r.dacl.empty()) {
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
                Wide(r.dacl).c_str(), SDDL_REVISION_1, &sd, nullptr));
            BOOL present = FALSE, defaulted = FALSE;
            ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        }
        EXPECT_EQ(OnlyMine(dacl, me), r.onlyMine);
        LocalFree(sd);
    }
}

// What the key gives a store directory it makes or keeps: a protected list
// of one entry, full access for this user and everything made below it.
TEST(StoreAccess, TheKeysListIsThisUsersAlone) {
    PrivateDescriptor private_;
    ASSERT_TRUE(private_.Make());
    wchar_t* text = nullptr;
    // Asking for the DACL alone keeps any owner or group out of the text, so it can be compared
    // whole below.
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        private_.descriptor(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string sddl = Narrow(text);
    LocalFree(text);
    UserSids me;
    ASSERT_TRUE(me.Load());
    // Whole equality also catches an added entry, a lost P (which would let the parent's entries
    // be inherited) or changed inheritance flags.
    EXPECT_EQ(sddl, "D:P(A;OICI;FA;;;" + SidText(me.user()) + ")");
    std::string why;
    // The list the key makes must pass the key's own judgement, or a store made with it would be
    // refused.
    EXPECT_EQ(JudgeAccess(me.user(), private_.dacl(), me, "C:\\store", &why), uint32_t(CVSK_OK))
        << why;
}

}  // namespace
}  // namespace corvane::softkey::os
