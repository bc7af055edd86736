#ifndef ORVEK_TESTS_SCRIPTEDCRYPTO_H
#define ORVEK_TESTS_SCRIPTEDCRYPTO_H

#include <QString>
#include <QVector>

// What the test double of keymantle::SslCrypto answers, and what it was asked.
struct CryptoCall
{
    QString path;
    QString currentPassword;
    QString newPassword;
    QString errorOnEntry;
};

struct CryptoScript
{
    bool result = false;
    QString errorText;
    bool setsErrorText = false;
    QVector<CryptoCall> calls;
};

CryptoScript &cryptoScript();

#endif
