// Accounts and access lists of the store on Windows.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace corvane::softkey::os {

// The accounts of this process's user: the user itself and the owner its
// new objects get (the Administrators group for some elevated users).
class UserSids {
public:
    bool Load();
    bool IsMine(PSID sid) const;
    PSID user() const { return user_.empty() ? nullptr : PSID(user_.data()); }

private:
    std::vector<BYTE> user_, owner_;
};

// LocalSystem and the Administrators group, who can take any file anyway,
// as root can on POSIX.
bool IsSystemAccount(PSID sid);

// CREATOR OWNER and OWNER RIGHTS: whoever owns the file, here this user.
bool IsCreatorOwner(PSID sid);

// "DOMAIN\name (S-1-5-...)", or the SID text alone when the account has no
// name here.
std::string AccountName(PSID sid);

// Whether a directory of this owner and access list (null: none, so anyone
// may do anything) is safe to hold this user's store: owned by this user,
// and writable (adding, removing or replacing a file, or changing the list
// or the owner) by no other account than LocalSystem and the Administrators,
// entries for what is made below included. CVSK_OK, or CVSK_STORE_UNSAFE
// with why, worded to follow the directory's name.
uint32_t JudgeAccess(PSID owner, PACL dacl, const UserSids& me, const std::string& dir,
                     std::string* problem);

// Whether the list (null: none, so anyone may do anything) lets no account
// but this user, LocalSystem and the Administrators do anything at all.
bool OnlyMine(PACL dacl, const UserSids& me);

// A security descriptor whose protected access list grants this user, and
// everything made below it, full access, and no one else anything.
class PrivateDescriptor {
public:
    bool Make();
    PSECURITY_DESCRIPTOR descriptor() { return &sd_; }
    PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }

private:
    UserSids sids_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR sd_{};
};

}  // namespace corvane::softkey::os
