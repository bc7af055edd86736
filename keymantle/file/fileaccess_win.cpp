#include <keymantle/private/fileaccess_p.h>

#include <windows.h>

#include <aclapi.h>

namespace keymantle {

namespace {

// Owner, group and DACL, with the DACL's protection from inheritance.
constexpr SECURITY_INFORMATION securityParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION
    | DACL_SECURITY_INFORMATION;

struct SecurityParts
{
    PSID owner = nullptr;
    PSID group = nullptr;
    bool isProtected = false;
    QByteArray explicitEntries; // the ACEs not inherited from the folder, in order
};

bool partsOf(const QByteArray &security, SecurityParts &parts)
{
    auto descriptor = PSECURITY_DESCRIPTOR(security.constData());
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorOwner(descriptor, &parts.owner, &defaulted)
        || !::GetSecurityDescriptorGroup(descriptor, &parts.group, &defaulted)
        || !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)
        || !::GetSecurityDescriptorControl(descriptor, &control, &revision))
        return false;
    parts.isProtected = (control & SE_DACL_PROTECTED) != 0;
    parts.explicitEntries.clear();
    for (DWORD i = 0; present && dacl && i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            return false;
        const auto header = static_cast<const ACE_HEADER *>(entry);
        if (!(header->AceFlags & INHERITED_ACE))
            parts.explicitEntries.append(static_cast<const char *>(entry), header->AceSize);
    }
    return true;
}

bool sameSid(PSID a, PSID b) { return (!a && !b) || (a && b && ::EqualSid(a, b)); }

} // namespace

bool readSecurity(void *file, QByteArray &security)
{
    security.clear();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD err =
        ::GetSecurityInfo(file, SE_FILE_OBJECT, securityParts, nullptr, nullptr, nullptr, nullptr, &descriptor);
    // FAT and exFAT, as on most USB sticks, keep no security at all.
    if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION)
        return true;
    if (err != ERROR_SUCCESS)
        return false;
    security = QByteArray(static_cast<const char *>(descriptor), int(::GetSecurityDescriptorLength(descriptor)));
    ::LocalFree(descriptor);
    return true;
}

bool applySecurity(void *file, const QByteArray &security)
{
    SecurityParts wanted;
    if (!partsOf(security, wanted))
        return false;
    auto descriptor = PSECURITY_DESCRIPTOR(security.constData());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return false;
    QByteArray aclBytes;
    PACL applied = dacl;
    if (present && dacl && !wanted.isProtected) {
        aclBytes.resize(int(sizeof(ACL)) + wanted.explicitEntries.size() + 16);
        applied = reinterpret_cast<PACL>(aclBytes.data());
        if (!::InitializeAcl(applied, DWORD(aclBytes.size()), ACL_REVISION_DS)
            || (!wanted.explicitEntries.isEmpty()
                && !::AddAce(applied, ACL_REVISION_DS, MAXDWORD, wanted.explicitEntries.data(),
                             DWORD(wanted.explicitEntries.size()))))
            return false;
    }
    const SECURITY_INFORMATION protection =
        wanted.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    return ::SetSecurityInfo(file, SE_FILE_OBJECT, securityParts | protection, wanted.owner, wanted.group,
                             present ? applied : nullptr, nullptr)
        == ERROR_SUCCESS;
}

bool sameSecurity(const QByteArray &a, const QByteArray &b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() && b.isEmpty();
    SecurityParts x;
    SecurityParts y;
    return partsOf(a, x) && partsOf(b, y) && sameSid(x.owner, y.owner) && sameSid(x.group, y.group)
        && x.isProtected == y.isProtected && x.explicitEntries == y.explicitEntries;
}

} // namespace keymantle
