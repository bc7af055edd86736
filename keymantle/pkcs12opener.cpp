#include "pkcs12opener.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "algorithmnames.h"
#include "keystorelimits.h"
#include "parallel.h"
#include "pkcs12reader.h"

namespace keymantle {

namespace {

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
    if (used == 0) {
        element.decryptedUnreadable = true;
        return false;
    }
    // A key's bytes are kept exactly; a SafeContents is rebuilt, its padding added back.
    if (element.holds == EncryptedElement::Holds::SafeContents) {
        element.trailingZeros = plaintext.size() - used;
        plaintext.truncate(used);
    }
    element.decryptedUnreadable = false;
    element.plaintext = std::move(plaintext);
    element.opened = true;
    element.openedWith = form;
    return true;
}

bool tryMacForm(const MacScheme &mac, const QByteArray &authSafe, const QString &password, PasswordForm form,
                DerivationCache *cache)
{
    SecretBytes encoded;
    SecretBytes key;
    return encodePassword(password, mac.passwordEncoding(), form, encoded) && mac.deriveKey(encoded, key, cache)
        && mac.matchesStoredMac(key, authSafe);
}

// The forms still worth trying for an element, the likeliest first.
std::vector<PasswordForm> remainingForms(const EncryptedElement &element, const QString &password,
                                         const std::vector<PasswordForm> &tried, std::optional<PasswordForm> hint)
{
    std::vector<PasswordForm> forms = passwordForms(password, element.scheme.passwordEncoding());
    if (hint && std::find(forms.begin(), forms.end(), *hint) != forms.end()) {
        forms.erase(std::find(forms.begin(), forms.end(), *hint));
        forms.insert(forms.begin(), *hint);
    }
    std::vector<PasswordForm> remaining;
    for (PasswordForm form : forms) {
        if (std::find(tried.begin(), tried.end(), form) == tried.end())
            remaining.push_back(form);
    }
    return remaining;
}

class Opener
{
public:
    Opener(Pkcs12Model &model, const QString &password, OpenMode mode, DerivationCache *cache)
        : m_model(model), m_password(password), m_mode(mode), m_cache(cache) {}

    Status run()
    {
        // The MAC first: a wrong password is told after one derivation and one
        // pass over the bytes, before a single bag is read.
        if (m_model.mac) {
            Status status = charge({}, m_model.mac->derivationCost());
            if (!status.isOk())
                return status;
            if (tryMacForm(*m_model.mac, m_model.authSafe, m_password, PasswordForm::Standard, m_cache))
                m_macForm = PasswordForm::Standard;
            else if (!verifyMacWithFallbacks())
                return Status::wrongPassword();
        }
        Status status = readPkcs12Contents(m_model);
        if (!status.isOk())
            return status;

        std::vector<EncryptedElement *> level = reachableElements(m_model);
        if (!m_model.mac && level.empty())
            return Status::nothingProtected();
        status = charge(level, 0);
        if (!status.isOk())
            return status;

        // First round: every element with the form that opened the MAC, else the standard one.
        runInParallel(level.size(), [&](std::size_t index) {
            EncryptedElement *element = level[index];
            const std::vector<PasswordForm> forms = remainingForms(*element, m_password, {}, m_macForm);
            if (!forms.empty())
                tryForm(*element, m_password, forms.front(), m_cache);
        });

        std::vector<PasswordForm> triedFirst;
        while (!level.empty()) {
            if (m_mode == OpenMode::AnyPasswordForm)
                retryFailed(level, triedFirst);
            bool unreadable = false;
            for (EncryptedElement *element : level) {
                if (element->opened)
                    ++m_opened;
                else
                    ++m_failed;
                unreadable = unreadable || (!element->opened && element->decryptedUnreadable);
            }
            // Under a verified MAC, a part that decrypts but does not parse is no other password.
            if (m_failed > 0 && m_model.mac && unreadable)
                return Status::unreadablePart();
            if (m_failed > 0 && (m_model.mac || m_mode == OpenMode::StandardFormOnly))
                return Status::mixedPasswords();

            std::vector<EncryptedElement *> next;
            for (EncryptedElement *element : level) {
                if (!element->opened || element->holds != EncryptedElement::Holds::SafeContents)
                    continue;
                element->contents = std::make_unique<SafeContentsModel>();
                status = readSafeContents(element->plaintext.data(), element->plaintext.size(), 0,
                                          *element->contents, m_model.encryptedParts);
                if (!status.isOk())
                    return status;
                const std::size_t first = next.size();
                collectElements(*element->contents, next);
                for (std::size_t i = first; i < next.size(); ++i)
                    m_hints[next[i]] = element->openedWith;
            }
            status = charge(next, 0);
            if (!status.isOk())
                return status;
            // Inside a safe, start with the form that opened it.
            runInParallel(next.size(), [&](std::size_t index) {
                EncryptedElement *element = next[index];
                const std::vector<PasswordForm> forms = remainingForms(*element, m_password, {}, hintFor(element));
                if (!forms.empty())
                    tryForm(*element, m_password, forms.front(), m_cache);
            });
            triedFirst.clear();
            level = std::move(next);
        }
        if (m_opened == 0 && m_failed > 0)
            return Status::wrongPassword();
        if (m_failed > 0)
            return Status::mixedPasswords();
        return Status::ok();
    }

private:
    std::optional<PasswordForm> hintFor(EncryptedElement *element) const
    {
        const auto found = m_hints.find(element);
        if (found != m_hints.end())
            return found->second;
        return m_macForm;
    }

    bool verifyMacWithFallbacks()
    {
        if (m_mode != OpenMode::AnyPasswordForm)
            return false;
        for (PasswordForm form : passwordForms(m_password, m_model.mac->passwordEncoding())) {
            if (form == PasswordForm::Standard)
                continue;
            if (tryMacForm(*m_model.mac, m_model.authSafe, m_password, form, m_cache)) {
                m_macForm = form;
                return true;
            }
        }
        return false;
    }

    void retryFailed(const std::vector<EncryptedElement *> &level, const std::vector<PasswordForm> &triedFirst)
    {
        std::vector<EncryptedElement *> failed;
        for (EncryptedElement *element : level) {
            if (!element->opened)
                failed.push_back(element);
        }
        runInParallel(failed.size(), [&](std::size_t index) {
            EncryptedElement *element = failed[index];
            std::vector<PasswordForm> tried = triedFirst;
            if (tried.empty()) {
                const std::vector<PasswordForm> all = remainingForms(*element, m_password, {}, hintFor(element));
                if (!all.empty())
                    tried.push_back(all.front());
            }
            for (PasswordForm form : remainingForms(*element, m_password, tried, hintFor(element))) {
                if (tryForm(*element, m_password, form, m_cache))
                    break;
            }
        });
    }

    // Keeps the work one file can ask for bounded, counting every form.
    Status charge(const std::vector<EncryptedElement *> &elements, long long extra)
    {
        m_spent += extra;
        for (const EncryptedElement *element : elements) {
            const std::size_t forms = m_mode == OpenMode::AnyPasswordForm
                ? passwordForms(m_password, element->scheme.passwordEncoding()).size()
                : 1;
            m_spent += element->scheme.derivationCost() * static_cast<long long>(forms);
        }
        if (m_spent > kMaxTotalIterations)
            return Status::unsupported(totalIterationsTooHigh(kMaxTotalIterations));
        return Status::ok();
    }

    Pkcs12Model &m_model;
    const QString &m_password;
    const OpenMode m_mode;
    DerivationCache *m_cache;
    std::optional<PasswordForm> m_macForm;
    std::map<const EncryptedElement *, PasswordForm> m_hints;
    std::size_t m_opened = 0;
    std::size_t m_failed = 0;
    long long m_spent = 0;
};

} // namespace

Status openPkcs12(Pkcs12Model &model, const QString &password, OpenMode mode, DerivationCache *cache)
{
    return Opener(model, password, mode, cache).run();
}

} // namespace keymantle
