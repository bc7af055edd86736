#ifndef HOSTILE_SUPPORT_H
#define HOSTILE_SUPPORT_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "support/files.h"

// Shared by the hostile tests: sentinel passwords, fixtures made with OpenSSL
// at test time, and an independent reader that lists what a .p12 holds.
namespace hostile {

using testsupport::entriesOf;
using testsupport::readFile;
using testsupport::writeFile;

// Distinctive enough that any echo of them in an error text is unmistakable.
QString currentPassword();
QString newPassword();

// Empty when the text holds neither password nor a recognisable piece of one;
// otherwise says what leaked.
QString secretLeakIn(const QString &text);

struct FixtureOptions
{
    int iterations = 2048;
    int macIterations = 2048;
    int extraCertificates = 0;
    int keyNid = 0;  // 0: PBES2 with AES-256-CBC
    int certNid = 0; // 0: PBES2 with AES-256-CBC
};

struct Fixture
{
    QByteArray p12;
    QByteArray keyPkcs8;    // the private key in plain PKCS#8 DER
    QByteArray certificate; // DER
};

Fixture makeFixture(const QString &password, const FixtureOptions &options = FixtureOptions());

// One entry per safe and per bag, in order: type, every attribute as DER and
// the decrypted payload. Two files hold the same things when the lists match.
bool readContents(const QByteArray &p12, const QString &password, QStringList &contents, QString &why);

// Peak resident size of this process so far, in bytes.
qint64 peakResidentBytes();

// The key-store driver run in a child process; error is what it printed.
struct DriverRun
{
    bool started = false;
    bool exitedNormally = false;
    int exitCode = -1;
    QString error;
};

QString driverPath();
DriverRun runDriver(const QStringList &arguments, const QStringList &prefix = QStringList(),
                    const QString &program = driverPath());

} // namespace hostile

#endif
