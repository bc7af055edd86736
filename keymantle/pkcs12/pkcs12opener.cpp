#include <keymantle/private/pkcs12opener_p.h>

#include <algorithm>

#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/passwordattempts_p.h>
#include <keymantle/private/pkcs12reader_p.h>

namespace keymantle {

namespace {

class Opener
{
public:
    Opener(Pkcs12Model &model, const QString &password, OpenMode mode, DerivationPool &pool, DerivationCache *cache,
           NewKeys *newKeys)
        : m_model(model), m_password(password), m_mode(mode), m_pool(pool), m_cache(cache), m_newKeys(newKeys) {}

    Status run()
    {
        // A small authenticated safe is read before the MAC is checked, so that
        // every derivation of the change is queued at once; a large one only
        // after it, so that a wrong password costs one derivation and one pass
        // over the bytes, never the model of a hostile file. Until the MAC is
        // verified, what was read only schedules work and is never reported.
        const bool readFirst = !m_model.mac || std::size_t(m_model.authSafe.size()) <= kReadBeforeMac;
        const Status readStatus = readFirst ? readPkcs12Contents(m_model) : Status::ok();
        if (!m_model.mac && !readStatus.isOk())
            return readStatus;
        std::vector<EncryptedElement *> level;
        if (readFirst && readStatus.isOk()) {
            level = reachableElements(m_model);
            if (!m_model.mac && level.empty())
                return Status::nothingProtected();
        }
        if (!m_model.mac) {
            Status status = openCheapestAlone(level);
            if (!status.isOk())
                return status;
            status = tryLevel(level);
            if (!status.isOk())
                return status;
            return openLevels(std::move(level));
        }
        const bool early = readFirst && readStatus.isOk() && fitsBesideMac(level);
        Status status = startMac(early ? &level : nullptr);
        if (!status.isOk())
            return status;
        status = awaitMac();
        if (!status.isOk())
            return status;
        if (!readStatus.isOk())
            return readStatus;

        if (early) {
            m_pool.wait(*m_besideMac);
        } else {
            if (!readFirst) {
                status = readPkcs12Contents(m_model);
                if (!status.isOk())
                    return status;
                level = reachableElements(m_model);
            }
            status = tryLevel(level);
            if (!status.isOk())
                return status;
        }
        return openLevels(std::move(level));
    }

    // Jobs refer to this object: it must outlive every one of them.
    void waitForStartedJobs()
    {
        for (const DerivationPool::BatchPtr &batch : m_started)
            m_pool.wait(*batch);
    }

private:
    // Starts the MAC and the elements beside it, each with the standard form
    // only; a failed MAC stops the pool until it is known why.
    Status startMac(const std::vector<EncryptedElement *> *besideMac)
    {
        if (m_model.mac) {
            const Status status = charge({}, m_model.mac->derivationCost());
            if (!status.isOk())
                return status;
        }
        if (besideMac) {
            const Status status = charge(*besideMac, 0);
            if (!status.isOk())
                return status;
        }
        if (m_model.mac) {
            m_macBatch = started(m_pool.start(DerivationPool::Urgency::Needed, 1, [this](std::size_t) {
                m_macVerified = tryMacForm(*m_model.mac, m_model.authSafe, m_password, PasswordForm::Standard,
                                           m_cache);
                // With no other form to try, what runs beside the MAC stops now,
                // not once the caller has woken up.
                if (!m_macVerified && macHasOtherForms())
                    m_pool.hold();
                else if (!m_macVerified)
                    m_pool.dropQueued();
            }));
        }
        if (besideMac)
            m_besideMac = startFirstAttempts(*besideMac, true);
        return planNewKeys(m_model.mac ? &*m_model.mac : nullptr,
                           besideMac ? *besideMac : std::vector<EncryptedElement *>());
    }

    Status awaitMac()
    {
        if (!m_macBatch)
            return Status::ok();
        m_pool.wait(*m_macBatch);
        if (m_macVerified) {
            m_forms.fileOpenedWith(PasswordForm::Standard);
        } else if (verifyMacWithFallbacks()) {
            m_pool.resume();
        } else {
            m_pool.dropQueued();
            return Status::wrongPassword();
        }
        return Status::ok();
    }

    bool macHasOtherForms() const
    {
        return m_mode == OpenMode::AnyPasswordForm
            && passwordForms(m_password, m_model.mac->passwordEncoding()).size() > 1;
    }

    bool verifyMacWithFallbacks()
    {
        if (m_mode != OpenMode::AnyPasswordForm)
            return false;
        for (PasswordForm form : passwordForms(m_password, m_model.mac->passwordEncoding())) {
            if (form == PasswordForm::Standard)
                continue;
            if (tryMacForm(*m_model.mac, m_model.authSafe, m_password, form, m_cache)) {
                m_forms.fileOpenedWith(form);
                return true;
            }
        }
        return false;
    }

    // Without a MAC, a wrong password shows only as parts that do not open:
    // the one that costs least is tried alone, in every form, before anything
    // else is derived, so that a wrong password costs that part alone.
    Status openCheapestAlone(const std::vector<EncryptedElement *> &level)
    {
        EncryptedElement *cheapest = *std::min_element(
            level.begin(), level.end(), [](const EncryptedElement *a, const EncryptedElement *b) {
                return a->scheme.derivationCost() < b->scheme.derivationCost();
            });
        // Refused for its total work before any of it is done, as with a MAC.
        if (m_spent + cost(level) > kMaxTotalIterations)
            return Status::tooManyTotalIterations(kMaxTotalIterations);
        const Status status = charge({cheapest}, 0);
        if (!status.isOk())
            return status;
        const std::vector<PasswordForm> forms = m_mode == OpenMode::AnyPasswordForm
            ? m_forms.untried(*cheapest, m_password)
            : std::vector<PasswordForm>{PasswordForm::Standard};
        m_pool.run(DerivationPool::Urgency::Needed, 1, [&](std::size_t) {
            for (PasswordForm form : forms) {
                if (tryForm(*cheapest, m_password, form, m_cache))
                    break;
            }
        });
        if (!cheapest->opened)
            return Status::wrongPassword();
        m_forms.fileOpenedWith(cheapest->openedWith);
        return Status::ok();
    }

    // Level by level: the forms not tried yet for what failed, then the
    // elements inside every safe that opened.
    Status openLevels(std::vector<EncryptedElement *> level)
    {
        while (!level.empty()) {
            if (m_mode == OpenMode::AnyPasswordForm)
                retryFailed(level);
            Status status = count(level);
            if (!status.isOk())
                return status;
            std::vector<EncryptedElement *> next;
            status = readOpenedSafes(level, next);
            if (!status.isOk())
                return status;
            status = tryLevel(next);
            if (!status.isOk())
                return status;
            level = std::move(next);
        }
        if (m_opened == 0 && m_failed > 0)
            return Status::wrongPassword();
        if (m_failed > 0)
            return Status::mixedPasswords();
        return Status::ok();
    }

    Status count(const std::vector<EncryptedElement *> &level)
    {
        bool unreadable = false;
        for (const EncryptedElement *element : level) {
            if (element->opened)
                ++m_opened;
            else
                ++m_failed;
            unreadable = unreadable || (!element->opened && element->decryptedUnreadable);
        }
        // Under a verified MAC, a part that decrypts to the start of what it
        // should hold, but does not parse, is no other password.
        if (m_failed > 0 && m_model.mac && unreadable)
            return Status::unreadablePart();
        // A verified MAC proves this password is the file's, and every form of
        // it was tried: a part that still fails was locked with another one,
        // and "wrong password" would send the user after the wrong cause. A
        // file this library wrote knows a single form, so the same holds there.
        if (m_failed > 0 && (m_model.mac || m_mode == OpenMode::StandardFormOnly))
            return Status::mixedPasswords();
        return Status::ok();
    }

    Status readOpenedSafes(const std::vector<EncryptedElement *> &level, std::vector<EncryptedElement *> &next)
    {
        for (EncryptedElement *element : level) {
            if (!element->opened || element->holds != EncryptedElement::Holds::SafeContents)
                continue;
            element->contents = std::make_unique<SafeContentsModel>();
            const Status status = readSafeContents(element->plaintext.data(), element->plaintext.size(), 0,
                                                   *element->contents, m_model.read);
            if (!status.isOk())
                return status;
            const std::size_t first = next.size();
            collectElements(*element->contents, next);
            for (std::size_t i = first; i < next.size(); ++i)
                m_forms.safeOpenedWith(*next[i], element->openedWith);
        }
        return Status::ok();
    }

    // Tries every element of a level at once with its likeliest form, and
    // plans their new keys meanwhile.
    Status tryLevel(const std::vector<EncryptedElement *> &level)
    {
        Status status = charge(level, 0);
        if (!status.isOk())
            return status;
        const DerivationPool::BatchPtr batch = startFirstAttempts(level, false);
        status = planNewKeys(nullptr, level);
        if (!status.isOk())
            return status;
        m_pool.wait(*batch);
        return Status::ok();
    }

    // The forms are chosen here, before any job runs, so that jobs only read them.
    DerivationPool::BatchPtr startFirstAttempts(const std::vector<EncryptedElement *> &elements, bool standardOnly)
    {
        std::vector<std::optional<PasswordForm>> forms;
        forms.reserve(elements.size());
        for (const EncryptedElement *element : elements) {
            if (element->opened)
                forms.emplace_back();
            else
                forms.push_back(standardOnly ? m_forms.triedFirst(*element, PasswordForm::Standard)
                                             : m_forms.chooseFirst(*element, m_password));
        }
        return started(m_pool.start(DerivationPool::Urgency::Needed, elements.size(),
                                    [this, elements, forms](std::size_t index) {
                                        if (forms[index])
                                            tryForm(*elements[index], m_password, *forms[index], m_cache);
                                    }));
    }

    void retryFailed(const std::vector<EncryptedElement *> &level)
    {
        std::vector<EncryptedElement *> failed;
        for (EncryptedElement *element : level) {
            if (!element->opened)
                failed.push_back(element);
        }
        m_pool.run(DerivationPool::Urgency::Needed, failed.size(), [&](std::size_t index) {
            EncryptedElement &element = *failed[index];
            for (PasswordForm form : m_forms.untried(element, m_password)) {
                if (tryForm(element, m_password, form, m_cache))
                    break;
            }
        });
    }

    DerivationPool::BatchPtr started(DerivationPool::BatchPtr batch)
    {
        m_started.push_back(batch);
        return batch;
    }

    Status planNewKeys(const MacScheme *mac, const std::vector<EncryptedElement *> &elements)
    {
        return m_newKeys ? m_newKeys->plan(mac, elements, m_pool) : Status::ok();
    }

    // Elements run beside the MAC only while a wrong password still costs
    // about one derivation, and while the file's budget holds them all.
    bool fitsBesideMac(const std::vector<EncryptedElement *> &elements) const
    {
        if (!m_model.mac)
            return true;
        const long long mac = m_model.mac->derivationCost();
        // A PKCS#12 PBE element derives its key and its IV, twice a MAC's work.
        for (const EncryptedElement *element : elements) {
            if (element->scheme.derivationCost() > 2 * mac)
                return false;
        }
        return m_spent + mac + cost(elements) <= kMaxTotalIterations;
    }

    // Counting every form that may be tried, for what has not opened yet.
    long long cost(const std::vector<EncryptedElement *> &elements) const
    {
        long long total = 0;
        for (const EncryptedElement *element : elements) {
            if (element->opened)
                continue;
            const std::size_t forms = m_mode == OpenMode::AnyPasswordForm
                ? passwordForms(m_password, element->scheme.passwordEncoding()).size()
                : 1;
            total += element->scheme.derivationCost() * static_cast<long long>(forms);
        }
        return total;
    }

    // Keeps the work one file can ask for bounded.
    Status charge(const std::vector<EncryptedElement *> &elements, long long extra)
    {
        m_spent += extra + cost(elements);
        if (m_spent > kMaxTotalIterations)
            return Status::tooManyTotalIterations(kMaxTotalIterations);
        return Status::ok();
    }

    Pkcs12Model &m_model;
    const QString &m_password;
    const OpenMode m_mode;
    DerivationPool &m_pool;
    DerivationCache *m_cache;
    NewKeys *m_newKeys;
    std::vector<DerivationPool::BatchPtr> m_started;
    DerivationPool::BatchPtr m_macBatch;
    DerivationPool::BatchPtr m_besideMac;
    bool m_macVerified = false;
    FormOrder m_forms;
    std::size_t m_opened = 0;
    std::size_t m_failed = 0;
    long long m_spent = 0;
};

} // namespace

Status openPkcs12(Pkcs12Model &model, const QString &password, OpenMode mode, DerivationPool &pool,
                  DerivationCache *cache, NewKeys *newKeys)
{
    Opener opener(model, password, mode, pool, cache, newKeys);
    const Status status = opener.run();
    if (!status.isOk())
        pool.dropQueued();
    opener.waitForStartedJobs();
    return status;
}

} // namespace keymantle
