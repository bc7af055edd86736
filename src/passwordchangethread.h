#ifndef ORVEK_PASSWORDCHANGETHREAD_H
#define ORVEK_PASSWORDCHANGETHREAD_H

#include <QMutex>
#include <QString>
#include <QThread>

namespace keymantle {
class SslCrypto;
}

// Makes one call of the key-store library's changePassword on a thread of its
// own, so that the window keeps answering while the file is re-protected.
class PasswordChangeThread : public QThread
{
    Q_OBJECT

public:
    explicit PasswordChangeThread(keymantle::SslCrypto &crypto, QObject *parent = nullptr);
    ~PasswordChangeThread() override;

    // Starts a change; one still finishing is waited for first.
    void change(const QString &path, const QString &currentPassword, const QString &newPassword);

signals:
    // fileReplaced: the file now opens with the new password, even where
    // succeeded is false because reading it back failed.
    void changeFinished(bool succeeded, bool fileReplaced, const QString &errorText);

protected:
    void run() override;

private:
    keymantle::SslCrypto &m_crypto;
    QMutex m_mutex;
    QString m_path;
    QString m_currentPassword;
    QString m_newPassword;

    Q_DISABLE_COPY(PasswordChangeThread)
};

#endif
