#include "passwordchangethread.h"

#include "keymantle/sslcrypto.h"

#include <QMutexLocker>

PasswordChangeThread::PasswordChangeThread(keymantle::SslCrypto &crypto, QObject *parent)
    : QThread(parent)
    , m_crypto(crypto)
{
}

// A file must never be left half-saved because its window went away.
PasswordChangeThread::~PasswordChangeThread()
{
    wait();
}

void PasswordChangeThread::change(const QString &path, const QString &currentPassword,
                                  const QString &newPassword)
{
    wait();
    {
        QMutexLocker lock(&m_mutex);
        m_path = path;
        m_currentPassword = currentPassword;
        m_newPassword = newPassword;
    }
    start();
}

void PasswordChangeThread::run()
{
    QString path;
    QString currentPassword;
    QString newPassword;
    {
        QMutexLocker lock(&m_mutex);
        path = m_path;
        // The window's fields are emptied afterwards; no copy of a password outlives the call here.
        currentPassword.swap(m_currentPassword);
        newPassword.swap(m_newPassword);
    }
    QString errorText;
    const bool succeeded = m_crypto.changePassword(path, currentPassword, newPassword, errorText);
    const bool fileReplaced = succeeded || m_crypto.replacedWithoutCheck();
    currentPassword.clear();
    newPassword.clear();
    emit changeFinished(succeeded, fileReplaced, errorText);
}
