/*
 * Tries one password form at a time against an encrypted element or the MAC, and decides in which
 * order an element gets its forms. An attempt encodes the password, derives a key and checks the
 * outcome: the shape of the plaintext for an element, the stored value for the MAC. FormOrder
 * remembers what opened the file or the enclosing safe and what each element was given first.
 * chooseFirst() writes those records and so belongs before the jobs start, while untried() only
 * reads them and may run inside one.
 */
#include <keymantle/private/passwordattempts_p.h>

#include <algorithm>

#include <keymantle/private/derencoding_p.h>
#include <keymantle/private/pkcs12reader_p.h>

namespace keymantle {

namespace {

// A wrong key passes the padding check about once in 255 tries and leaves
// random bytes: only a plaintext that begins as the SEQUENCE it should hold
// is a part that opened but cannot be read.
bool beginsAsSequence(const SecretBytes &plaintext)
{
    TlvHeader header;
    return readTlvHeader(plaintext.data(), plaintext.data() + plaintext.size(), header)
        && header.tagClass == V_ASN1_UNIVERSAL && header.tag == V_ASN1_SEQUENCE && header.constructed;
}

} // namespace

bool tryForm(EncryptedElement &element, const QString &password, PasswordForm form, DerivationCache *cache)
{
    SecretBytes encoded;
    if (!encodePassword(password, element.scheme.passwordEncoding(), form, encoded))
        return false;
    DerivedKey key;
    SecretBytes plaintext;
    if (!element.scheme.deriveKey(encoded, key, cache) || !element.scheme.decrypt(key, element.ciphertext, plaintext))
        return false;
    const std::size_t used = expectedShapeLength(element.holds, plaintext);
    // Zero means the plaintext lacks the shape the element must hold, so this form did not open it
    // although decryption succeeded.
    if (used == 0) {
        element.decryptedUnreadable = beginsAsSequence(plaintext);
        return false;
    }
    // A key's bytes are kept exactly; a SafeContents is rebuilt, its padding added back.
    if (element.holds == EncryptedElement::Holds::SafeContents) {
        // Counted before truncate() changes the size: a 520-byte plaintext whose SafeContents
        // takes 512 bytes gives 8 here and is cut to 512.
        element.trailingZeros = plaintext.size() - used;
        plaintext.truncate(used);
    }
    // Clears a mark left by an earlier form, so that an opened element is not reported as
    // unreadable.
    element.decryptedUnreadable = false;
    element.plaintext = std::move(plaintext);
    element.opened = true;
    element.openedWith = form;
    return true;
}

// Records nothing: the caller has to tell FormOrder which form matched.
bool tryMacForm(const MacScheme &mac, const QByteArray &authSafe, const QString &password, PasswordForm form,
                DerivationCache *cache)
{
    SecretBytes encoded;
    SecretBytes key;
    return encodePassword(password, mac.passwordEncoding(), form, encoded) && mac.deriveKey(encoded, key, cache)
        && mac.matchesStoredMac(key, authSafe);
}

std::optional<PasswordForm> FormOrder::chooseFirst(const EncryptedElement &element, const QString &password)
{
    const std::vector<PasswordForm> forms = ordered(element, password);
    if (forms.empty())
        return std::nullopt;
    // Recorded before the attempt has run, so that attempt must have finished before untried() is
    // used to retry the element.
    return triedFirst(element, forms.front());
}

std::vector<PasswordForm> FormOrder::untried(const EncryptedElement &element, const QString &password) const
{
    std::vector<PasswordForm> forms = ordered(element, password);
    const auto first = m_firstForms.find(&element);
    // An element without a recorded first form gets the whole list, as when the cheapest part of a
    // file without a MAC is tried alone.
    if (first != m_firstForms.end())
        forms.erase(std::remove(forms.begin(), forms.end(), first->second), forms.end());
    return forms;
}

std::vector<PasswordForm> FormOrder::ordered(const EncryptedElement &element, const QString &password) const
{
    std::vector<PasswordForm> forms = passwordForms(password, element.scheme.passwordEncoding());
    const auto safeForm = m_safeForms.find(&element);
    const std::optional<PasswordForm> likeliest
        = safeForm != m_safeForms.end() ? std::optional<PasswordForm>(safeForm->second) : m_fileForm;
    const auto found = likeliest ? std::find(forms.begin(), forms.end(), *likeliest) : forms.end();
    // Moves the likeliest form to the front and keeps the rest in order: with forms 1, 2, 3 and 3
    // likeliest the result is 3, 1, 2, where a swap would give 3, 2, 1.
    if (found != forms.end())
        std::rotate(forms.begin(), found, found + 1);
    return forms;
}

} // namespace keymantle
