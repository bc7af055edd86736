#include "passwordchangethread.h"

#include "keymantle/sslcrypto.h"

PasswordChangeThread::PasswordChangeThread(keymantle::SslCrypto &crypto)
    : m_crypto(crypto)
{
}

// A file must never be left half-saved because its window went away.
PasswordChangeThread::~PasswordChangeThread()
{
    wait();
}

void PasswordChangeThread::start(const QString &path, const QString &currentPassword,
                                 const QString &newPassword)
{
    if (isRunning())
        return;
    m_path = path;
    m_currentPassword = currentPassword;
    m_newPassword = newPassword;
    m_succeeded = false;
    m_errorText.clear();
    QThread::start();
}

void PasswordChangeThread::run()
{
    m_succeeded = m_crypto.changePassword(m_path, m_currentPassword, m_newPassword, m_errorText);
    // The window's fields are emptied afterwards; no copy of a password outlives the call here.
    m_currentPassword.clear();
    m_newPassword.clear();
}
