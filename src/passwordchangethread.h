#ifndef ORVEK_PASSWORDCHANGETHREAD_H
#define ORVEK_PASSWORDCHANGETHREAD_H

#include <QString>
#include <QThread>

namespace keymantle {
class SslCrypto;
}

// Makes one call of the key-store library's changePassword on a thread of its
// own, so that the window keeps answering while the file is re-protected.
class PasswordChangeThread : public QThread
{
public:
    explicit PasswordChangeThread(keymantle::SslCrypto &crypto);
    ~PasswordChangeThread() override;

    // Starts the call; does nothing while one is still running.
    void start(const QString &path, const QString &currentPassword, const QString &newPassword);

    // The call's result and error text; read only once the thread has finished.
    bool succeeded() const { return m_succeeded; }
    QString errorText() const { return m_errorText; }

protected:
    void run() override;

private:
    keymantle::SslCrypto &m_crypto;
    QString m_path;
    QString m_currentPassword;
    QString m_newPassword;
    bool m_succeeded = false;
    QString m_errorText;

    Q_DISABLE_COPY(PasswordChangeThread)
};

#endif
