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

// "DOMAIN\name (S-1-5-...)", or the SID text alone when the account has no
// name here.
std::string AccountName(PSID sid);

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
