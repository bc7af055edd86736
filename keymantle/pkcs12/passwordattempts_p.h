#ifndef KEYMANTLE_PASSWORDATTEMPTS_P_H
#define KEYMANTLE_PASSWORDATTEMPTS_P_H

#include <map>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include <keymantle/private/keyderivation_p.h>
#include <keymantle/private/macscheme_p.h>
#include <keymantle/private/passwordforms_p.h>
#include <keymantle/private/pkcs12model_p.h>

namespace keymantle {

// Decrypts an element with one form of the password; true, and the
// plaintext kept, when it comes out in the shape the element holds.
bool tryForm(EncryptedElement &element, const QString &password, PasswordForm form, DerivationCache *cache);

// Whether one form of the password gives the MAC stored over `authSafe`.
bool tryMacForm(const MacScheme &mac, const QByteArray &authSafe, const QString &password, PasswordForm form,
                DerivationCache *cache);

// Which password form each element tries first, and in which order the
// others follow: the form that opened the safe holding the element leads,
// else the one that opened the file (its MAC, or the part that a file
// without one is tried with first). Written only while no attempt runs.
class FormOrder
{
public:
    void fileOpenedWith(PasswordForm form) { m_fileForm = form; }
    void safeOpenedWith(const EncryptedElement &inside, PasswordForm form) { m_safeForms[&inside] = form; }

    PasswordForm triedFirst(const EncryptedElement &element, PasswordForm form)
    {
        m_firstForms[&element] = form;
        return form;
    }

    // The likeliest form, recorded as tried; none when no form applies.
    std::optional<PasswordForm> chooseFirst(const EncryptedElement &element, const QString &password);
    // The forms not tried yet, the likeliest first.
    std::vector<PasswordForm> untried(const EncryptedElement &element, const QString &password) const;

private:
    std::vector<PasswordForm> ordered(const EncryptedElement &element, const QString &password) const;

    std::optional<PasswordForm> m_fileForm;
    std::map<const EncryptedElement *, PasswordForm> m_safeForms;
    std::map<const EncryptedElement *, PasswordForm> m_firstForms;
};

} // namespace keymantle

#endif
