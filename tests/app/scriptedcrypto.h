#ifndef ORVEK_TESTS_SCRIPTEDCRYPTO_H
#define ORVEK_TESTS_SCRIPTEDCRYPTO_H

#include <QMutex>
#include <QString>
#include <QVector>
#include <QWaitCondition>

// What the test double of keymantle::SslCrypto answers, and what it was asked.
// The double runs on the window's change thread: set the script before a
// change starts and read it after the change has ended.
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
    bool replacesWithoutCheck = false; // the library's one false after the file was replaced
    QVector<CryptoCall> calls;
};

CryptoScript &cryptoScript();

// Holds the double's calls inside the library, as a slow file would, until the test lets them go.
class CryptoGate
{
public:
    void hold();
    void release();
    // True once a call is waiting at the gate.
    bool waitForHeldCall(unsigned long milliseconds);
    // Called by the double.
    void pass();

private:
    QMutex m_mutex;
    QWaitCondition m_changed;
    bool m_holding = false;
    int m_waiting = 0;
};

CryptoGate &cryptoGate();

#endif
