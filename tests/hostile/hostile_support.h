#ifndef HOSTILE_SUPPORT_H
#define HOSTILE_SUPPORT_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "support/p12fixtures.h"
#include "support/files.h"

// Shared by the hostile tests: sentinel passwords, fixtures made with OpenSSL
// at test time, files and the key-store driver in a child process.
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

// AES-256-CBC throughout at 2,048 iterations unless told otherwise; an EC
// key with its self-signed certificate, and as many CA certificates besides.
struct FixtureOptions : p12fixtures::Protection
{
    int extraCertificates = 0;
};

struct Fixture
{
    QByteArray p12;
    QByteArray keyPkcs8;    // the private key in plain PKCS#8 DER
    QByteArray certificate; // DER
};

Fixture makeFixture(const QString &password, const FixtureOptions &options = FixtureOptions());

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
