/*
 * Gives the hostile tests two fixed passwords, a check that a text reveals neither, PKCS#12
 * fixtures built in memory, and a way to run a program in a process of its own and collect its
 * outcome. A fixture carries its key and certificate in DER beside the file, so a test can compare
 * them with what it reads from a file later.
 */
#include "hostile_support.h"

#include "support/p12fixtures.h"
#include "support/ossl.h"

#include <QFile>
#include <QProcess>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <sys/resource.h>

namespace hostile {

using namespace testsupport;

// Random letters and signs: no run of six of them occurs in any Spanish text.
QString currentPassword() { return QStringLiteral("Kq7%Wz2@Jx5&Rv"); }
QString newPassword() { return QStringLiteral("Tp4*Yh8$Nc3^Bm"); }

// Empty when nothing leaks, otherwise a sentence naming the run found. A password of 14 characters
// has nine runs of six, starting at 0 to 8.
QString secretLeakIn(const QString &text)
{
    for (const QString &password : {currentPassword(), newPassword()}) {
        // Any run of six characters of a password is already too much.
        for (int i = 0; i + 6 <= password.size(); ++i) {
            if (text.contains(password.mid(i, 6), Qt::CaseInsensitive))
                return QStringLiteral("the text holds \"%1\", part of a password").arg(password.mid(i, 6));
        }
    }
    return QString();
}

Fixture makeFixture(const QString &password, const FixtureOptions &options)
{
    const p12fixtures::Key key = p12fixtures::generateKey("EC");
    const p12fixtures::Certificate cert =
        p12fixtures::issueCertificate("CN=Titular de prueba", key.get(), nullptr, key.get(), 1);
    CertificatesPtr chain(sk_X509_new_null());
    for (int i = 0; i < options.extraCertificates; ++i) {
        const p12fixtures::Key caKey = p12fixtures::generateKey("EC");
        // The stack takes over the released certificate and frees it together with chain.
        sk_X509_push(chain.get(),
                     p12fixtures::issueCertificate("CN=Autoridad de prueba", caKey.get(), nullptr, caKey.get(), 100 + i)
                         .release());
    }
    const PrivateKeyInfoPtr keyInfo(EVP_PKEY2PKCS8(key.get()));
    Fixture fixture;
    fixture.p12 = p12fixtures::makePkcs12(password.toUtf8().constData(), "clave de prueba", key.get(), cert.get(),
                                          chain.get(), options);
    fixture.keyPkcs8 = derOf<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(keyInfo.get());
    fixture.certificate = derOf<X509, i2d_X509>(cert.get());
    // Errors left in OpenSSL's queue while building must not be mistaken for those of the code
    // under test.
    ERR_clear_error();
    return fixture;
}

// Linux gives ru_maxrss in kilobytes. The peak never falls, so only its growth says anything about
// a later step.
qint64 peakResidentBytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

QString driverPath() { return QStringLiteral(HOSTILE_DRIVER); }

// The first word of prefix, if there is one, is what gets started, with program and its arguments
// after it. Standard error is passed through, so run.error holds standard output only.
DriverRun runDriver(const QStringList &arguments, const QStringList &prefix, const QString &program)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList command = prefix + QStringList{program} + arguments;
    process.start(command.first(), command.mid(1));
    // Without arguments the driver reads them from standard input: give it none.
    process.closeWriteChannel();
    DriverRun run;
    // There is no time limit here or below: a program that hangs also hangs the test.
    run.started = process.waitForStarted(-1);
    if (!run.started)
        return run;
    process.waitForFinished(-1);
    run.exitedNormally = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.error = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return run;
}

} // namespace hostile
