/*
 * Gives the window's tests a scripted changePassword: it notes what it was asked, waits while the
 * test holds the gate, then answers from the script. Test and change thread share one script and
 * one gate; the gate has a mutex, while the script relies on the order of use.
 */
#include "scriptedcrypto.h"

#include "keymantle/sslcrypto.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

CryptoScript &cryptoScript()
{
    static CryptoScript script;
    return script;
}

CryptoGate &cryptoGate()
{
    static CryptoGate gate;
    return gate;
}

void CryptoGate::hold()
{
    QMutexLocker lock(&m_mutex);
    m_holding = true;
}

void CryptoGate::release()
{
    QMutexLocker lock(&m_mutex);
    m_holding = false;
    m_changed.wakeAll();
}

bool CryptoGate::waitForHeldCall(unsigned long milliseconds)
{
    QMutexLocker lock(&m_mutex);
    const QDeadlineTimer deadline(static_cast<qint64>(milliseconds));
    while (m_waiting == 0) {
        if (!m_changed.wait(&m_mutex, deadline))
            return m_waiting > 0;
    }
    return true;
}

// A window that calls the library on its own thread would wait here forever;
// the deadline turns that hang into a failed test.
void CryptoGate::pass()
{
    QMutexLocker lock(&m_mutex);
    // With the gate open, the count goes up and down again under one lock, so waitForHeldCall does
    // not see a call that passes straight through.
    ++m_waiting;
    m_changed.wakeAll();
    const QDeadlineTimer deadline(20000);
    while (m_holding && m_changed.wait(&m_mutex, deadline)) {
    }
    --m_waiting;
}

namespace keymantle {

bool SslCrypto::changePassword(const QString &path, const QString &currentPassword,
                               const QString &newPassword, QString &error)
{
    CryptoScript &script = cryptoScript();
    // The incoming error text is noted before the script may overwrite it.
    script.calls.append({path, currentPassword, newPassword, error});
    cryptoGate().pass();
    if (script.setsErrorText)
        error = script.errorText;
    m_replacedWithoutCheck = script.replacesWithoutCheck;
    return script.result;
}

} // namespace keymantle
