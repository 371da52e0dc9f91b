#include "platform/win32/security.h"

#include <sddl.h>

#include <cstring>

#include "corvane/softkey_status.h"
#include "platform/win32/wide.h"

namespace corvane::softkey::os {
namespace {

bool TokenSid(TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>* out) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    bool ok = size != 0 && GetTokenInformation(token, kind, info.data(), size, &size);
    CloseHandle(token);
    if (!ok) return false;
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    if (sid == nullptr || !IsValidSid(sid)) return false;
    const DWORD length = GetLengthSid(sid);
    out->assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + length);
    return true;
}

bool Same(PSID sid, const std::vector<BYTE>& known) {
    return !known.empty() && sid != nullptr && IsValidSid(sid) && EqualSid(sid, PSID(known.data()));
}

}  // namespace

bool UserSids::Load() {
    if (!TokenSid(TokenUser, &user_)) return false;
    if (!TokenSid(TokenOwner, &owner_)) owner_ = user_;
    return true;
}

bool UserSids::IsMine(PSID sid) const { return Same(sid, user_) || Same(sid, owner_); }

bool IsSystemAccount(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

bool IsCreatorOwner(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    if (IsWellKnownSid(sid, WinCreatorOwnerSid)) return true;
    // OWNER RIGHTS, S-1-3-4, which older headers do not name.
    SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY* a = GetSidIdentifierAuthority(sid);
    return std::memcmp(a, &creator, sizeof creator) == 0 && *GetSidSubAuthorityCount(sid) == 1 &&
           *GetSidSubAuthority(sid, 0) == 4;
}

std::string AccountName(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return "no account";
    std::string text;
    wchar_t* str = nullptr;
    if (ConvertSidToStringSidW(sid, &str)) {
        text = Narrow(str);
        LocalFree(str);
    }
    wchar_t name[256], domain[256];
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
        std::string account = Narrow(domain);
        if (!account.empty()) account += '\\';
        account += Narrow(name);
        return text.empty() ? account : account + " (" + text + ")";
    }
    return text.empty() ? "an unknown account" : text;
}

namespace {

// Rights by which an account could put, swap or remove a file in the
// directory, or give itself those rights.
constexpr ACCESS_MASK kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

uint32_t JudgeAccess(PSID owner, PACL dacl, const UserSids& me, const std::string& dir,
                     std::string* problem) {
    auto refuse = [&](const std::string& what) {
        if (problem != nullptr) *problem = what;
        return uint32_t(CVSK_STORE_UNSAFE);
    };
    // As ssh refuses a key file: whoever else may write the directory could
    // swap a key file or hold its locks.
    if (owner == nullptr || !me.IsMine(owner))
        return refuse("is owned by another account (" + AccountName(owner) + "); refused");
    if (dacl == nullptr) return refuse("has no access list, so anyone may write it; refused");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
        // Entries for what is made below count too: there a file's own list
        // decides, whoever may pass through the directories above it.
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & kWriteRights) == 0 || me.IsMine(sid) || IsCreatorOwner(sid) ||
            IsSystemAccount(sid))
            continue;
        return refuse("is writable by " + AccountName(sid) +
                      "; refused: give this user alone access to it (icacls \"" + dir +
                      "\" /inheritance:r /grant:r \"%USERNAME%\":(OI)(CI)F)");
    }
    return CVSK_OK;
}

bool OnlyMine(PACL dacl, const UserSids& me) {
    if (dacl == nullptr) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return false;
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if (allowed->Mask != 0 && !me.IsMine(sid) && !IsCreatorOwner(sid) && !IsSystemAccount(sid))
            return false;
    }
    return true;
}

bool PrivateDescriptor::Make() {
    if (!sids_.Load()) return false;
    PSID user = sids_.user();
    const DWORD size =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
    acl_.assign(size, 0);
    return InitializeAcl(dacl(), size, ACL_REVISION) &&
           AddAccessAllowedAceEx(dacl(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 FILE_ALL_ACCESS, user) &&
           InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&sd_, TRUE, dacl(), FALSE) &&
           SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

}  // namespace corvane::softkey::os
