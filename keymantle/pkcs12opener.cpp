/*
 * Opens a parsed PKCS#12 model with a password: it verifies the MAC if there is one, then decrypts
 * the elements level by level, since a decrypted safe may hold further encrypted elements. Key
 * derivations run as jobs on a shared pool while one controlling thread reads structures, adds up
 * the cost and decides what to start next. Each level is charged against the file's budget before
 * its jobs are queued, and waited for before its results are read. A password can be encoded in
 * several forms, so the form that worked for the MAC or an enclosing safe is tried first further
 * in.
 */
#include "pkcs12opener.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "keystorelimits.h"
#include "pkcs12reader.h"

namespace keymantle {

namespace {

// Makes one attempt on one element and stores the result in the element itself, so two attempts on
// the same element must not run at once. A false return leaves it unopened, with
// decryptedUnreadable telling whether decryption at least went through.
bool tryForm(EncryptedElement &element, const QString &password, PasswordForm form, DerivationCache *cache)
{
    SecretBytes encoded;
    if (!encodePassword(password, element.scheme.passwordEncoding(), form, encoded))
        return false;
    DerivedKey key;
    SecretBytes plaintext;
    if (!element.scheme.deriveKey(encoded, key, cache) || !element.scheme.decrypt(key, element.ciphertext, plaintext))
        return false;
    // Decryption with a wrong key can succeed by chance, so the plaintext counts only if it has
    // the expected shape; zero means that it has not.
    const std::size_t used = expectedShapeLength(element.holds, plaintext);
    if (used == 0) {
        element.decryptedUnreadable = true;
        return false;
    }
    // A key's bytes are kept exactly; a SafeContents is rebuilt, its padding added back.
    if (element.holds == EncryptedElement::Holds::SafeContents) {
        // A plaintext of 1024 bytes whose SafeContents ends at 1020 leaves trailingZeros at 4 and
        // is cut to 1020.
        element.trailingZeros = plaintext.size() - used;
        plaintext.truncate(used);
    }
    // An earlier form may have set this flag, which must not outlive a success.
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
    // A hint counts only if this element's encoding offers that form. With forms A, B, C, hint C
    // and A already tried, the result is C, B.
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

// Carries the state of one opening. Jobs capture this object and write to separate elements or,
// for the MAC, to m_macVerified; the counters, the budget and the hints are changed only by the
// thread in run(). The model, the password and the pool are borrowed and must outlive the started
// jobs.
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
        Status status = Status::ok();
        // Without a MAC there is nothing to check beforehand, so the contents are read at once
        // whatever their size.
        const bool readFirst = !m_model.mac || std::size_t(m_model.authSafe.size()) <= kReadBeforeMac;
        if (readFirst)
            status = readPkcs12Contents(m_model);
        if (!m_model.mac && !status.isOk())
            return status;
        // With a MAC, a read error is set aside here and returned only once the password has been
        // proved right.
        const Status readStatus = status;
        std::vector<EncryptedElement *> level;
        if (readFirst && readStatus.isOk()) {
            level = reachableElements(m_model);
            // A file with a MAC may have no encrypted element, as the MAC itself depends on the
            // password.
            if (!m_model.mac && level.empty())
                return Status::nothingProtected();
        }
        const bool early = readFirst && readStatus.isOk() && fitsBesideMac(level);
        if (m_model.mac) {
            status = charge({}, m_model.mac->derivationCost());
            if (!status.isOk())
                return status;
        }
        if (early) {
            // With a MAC, fitsBesideMac has already accepted this sum, so the charge can be
            // refused only when there is none.
            status = charge(level, 0);
            if (!status.isOk())
                return status;
        }

        // First the MAC and, when read, every element within reach, each with
        // the standard form only; a failed MAC stops the pool until it is known why.
        DerivationPool::BatchPtr macBatch;
        if (m_model.mac) {
            macBatch = started(m_pool.start(DerivationPool::Urgency::Needed, 1, [this](std::size_t) {
                m_macVerified = tryMacForm(*m_model.mac, m_model.authSafe, m_password, PasswordForm::Standard,
                                           m_cache);
                if (!m_macVerified)
                    m_pool.hold();
            }));
        }
        DerivationPool::BatchPtr firstLevel;
        if (early) {
            firstLevel = startLevel(level, [this](EncryptedElement &element) {
                tryForm(element, m_password, PasswordForm::Standard, m_cache);
            });
        }
        // Planning comes before the wait, so that the pool has the new keys' work while the old
        // password is still being checked. Elements that do not run early are left out here and
        // planned once their own jobs are queued.
        status = planNewKeys(m_model.mac ? &*m_model.mac : nullptr, early ? level : std::vector<EncryptedElement *>());
        if (!status.isOk())
            return status;
        if (macBatch) {
            // m_macVerified is written by the job, so it may be read only after this wait.
            m_pool.wait(*macBatch);
            if (m_macVerified) {
                m_macForm = PasswordForm::Standard;
            } else if (verifyMacWithFallbacks()) {
                m_pool.resume();
            } else {
                // The queued jobs belong to a password now known to be wrong, so they are
                // discarded instead of resumed.
                m_pool.dropQueued();
                return Status::wrongPassword();
            }
        }
        if (!readStatus.isOk())
            return readStatus;

        std::vector<PasswordForm> triedFirst;
        if (early) {
            m_pool.wait(*firstLevel);
            // Records that the whole level has had the standard form. In the other branch the list
            // stays empty, because the first form may differ from element to element, and
            // retryFailed works it out again.
            triedFirst.push_back(PasswordForm::Standard);
        } else {
            if (!readFirst) {
                status = readPkcs12Contents(m_model);
                if (!status.isOk())
                    return status;
                level = reachableElements(m_model);
            }
            status = charge(level, 0);
            if (!status.isOk())
                return status;
            // With the form that opened the MAC, else the standard one.
            firstLevel = startLevel(level, [this](EncryptedElement &element) {
                const std::vector<PasswordForm> forms = remainingForms(element, m_password, {}, m_macForm);
                if (!forms.empty())
                    tryForm(element, m_password, forms.front(), m_cache);
            });
            status = planNewKeys(nullptr, level);
            if (!status.isOk())
                return status;
            m_pool.wait(*firstLevel);
        }
        // On entry to each round, the first attempts on this level have finished. The round
        // retries the failures, counts the results, reads the opened safes and starts the level
        // inside them; it ends when no safe holds a further element.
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
            // Without a MAC, and with any form allowed, failures are only counted here, so that
            // the remaining levels are still tried before the verdict at the end.
            if (m_failed > 0 && (m_model.mac || m_mode == OpenMode::StandardFormOnly))
                return Status::mixedPasswords();

            std::vector<EncryptedElement *> next;
            for (EncryptedElement *element : level) {
                if (!element->opened || element->holds != EncryptedElement::Holds::SafeContents)
                    continue;
                // The contents keep pointers into element->plaintext, which must therefore stay
                // unchanged as long as they are in use. The same read context serves each safe, so
                // its attribute count runs on across the file, while depth starts again at 0.
                element->contents = std::make_unique<SafeContentsModel>();
                status = readSafeContents(element->plaintext.data(), element->plaintext.size(), 0,
                                          *element->contents, m_model.encryptedParts);
                if (!status.isOk())
                    return status;
                // Marks where this safe's elements begin in next, so that only they get its form
                // as their hint.
                const std::size_t first = next.size();
                collectElements(*element->contents, next);
                for (std::size_t i = first; i < next.size(); ++i)
                    m_hints[next[i]] = element->openedWith;
            }
            status = charge(next, 0);
            if (!status.isOk())
                return status;
            // Inside a safe, start with the form that opened it.
            const DerivationPool::BatchPtr nextLevel = startLevel(next, [this](EncryptedElement &element) {
                const std::vector<PasswordForm> forms = remainingForms(element, m_password, {}, hintFor(&element));
                if (!forms.empty())
                    tryForm(element, m_password, forms.front(), m_cache);
            });
            status = planNewKeys(nullptr, next);
            if (!status.isOk())
                return status;
            m_pool.wait(*nextLevel);
            triedFirst.clear();
            level = std::move(next);
        }
        // Failures reach this point only without a MAC and with any form allowed: none opened and
        // two failed means a wrong password, one opened and one failed means mixed passwords.
        if (m_opened == 0 && m_failed > 0)
            return Status::wrongPassword();
        if (m_failed > 0)
            return Status::mixedPasswords();
        return Status::ok();
    }

    // Jobs refer to this object: it must outlive every one of them.
    void waitForStartedJobs()
    {
        for (const DerivationPool::BatchPtr &batch : m_started)
            m_pool.wait(*batch);
    }

private:
    DerivationPool::BatchPtr started(DerivationPool::BatchPtr batch)
    {
        // Keeping each batch lets waitForStartedJobs cover those that an early return in run()
        // left unfinished.
        m_started.push_back(batch);
        return batch;
    }

    // The job copies the list and the callable, because it may still run after the caller's locals
    // are gone. Each index reaches its own element.
    template <class Open>
    DerivationPool::BatchPtr startLevel(const std::vector<EncryptedElement *> &elements, Open open)
    {
        return started(m_pool.start(DerivationPool::Urgency::Needed, elements.size(),
                                    [elements, open](std::size_t index) { open(*elements[index]); }));
    }

    Status planNewKeys(const MacScheme *mac, const std::vector<EncryptedElement *> &elements)
    {
        // Without new keys, as when a written file is opened again as a check, planning does
        // nothing and succeeds.
        return m_newKeys ? m_newKeys->plan(mac, elements, m_pool) : Status::ok();
    }

    std::optional<PasswordForm> hintFor(EncryptedElement *element) const
    {
        // Jobs call this from the pool without a lock. That works because run() fills the hints
        // before it starts the level that reads them, and waits for that level before adding more.
        const auto found = m_hints.find(element);
        if (found != m_hints.end())
            return found->second;
        return m_macForm;
    }

    bool verifyMacWithFallbacks()
    {
        // Runs on the calling thread while the failed MAC job holds the pool. The standard form is
        // skipped because that job has just tried it.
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
        // The jobs refer to failed and triedFirst by reference, so this call must not return
        // before they end.
        m_pool.run(DerivationPool::Urgency::Needed, failed.size(), [&](std::size_t index) {
            EncryptedElement *element = failed[index];
            std::vector<PasswordForm> tried = triedFirst;
            // The same hint gives the same order, so the front of the full list is the form that
            // the first attempt used, and it is not derived twice.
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

    // Elements run beside the MAC only while a wrong password still costs
    // about one derivation, and while the file's budget holds them all.
    bool fitsBesideMac(const std::vector<EncryptedElement *> &elements) const
    {
        if (!m_model.mac)
            return true;
        const long long mac = m_model.mac->derivationCost();
        // A PKCS#12 PBE element derives its key and its IV, twice a MAC's work.
        for (const EncryptedElement *element : elements) {
            // With a MAC cost of 2048, an element costing 4096 may run beside it, while one
            // costing 4097 makes the whole level wait for the MAC.
            if (element->scheme.derivationCost() > 2 * mac)
                return false;
        }
        return m_spent + mac + cost(elements) <= kMaxTotalIterations;
    }

    // Counting every form that may be tried.
    long long cost(const std::vector<EncryptedElement *> &elements) const
    {
        long long total = 0;
        for (const EncryptedElement *element : elements) {
            // An element costing 2000 whose password has three forms counts as 6000, or as 2000
            // when only the standard form is allowed.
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
        // The sum grows over the whole opening, so many cheap elements reach the limit just as one
        // costly element does. Callers must charge before they start the jobs.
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
    bool m_macVerified = false;
    // Empty until the MAC is verified, and for a file without one; then no form is preferred.
    std::optional<PasswordForm> m_macForm;
    std::map<const EncryptedElement *, PasswordForm> m_hints;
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
    // Dropping what is still queued keeps the wait below short after a failure. The wait itself
    // has to come before opener is destroyed, since running jobs still use it.
    if (!status.isOk())
        pool.dropQueued();
    opener.waitForStartedJobs();
    return status;
}

} // namespace keymantle
