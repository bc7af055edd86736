// What a change derives, when, and on which threads, watched through the
// library's derivation observer; and which providers it needs.
#include <QtTest>

#include <sched.h>

#include <openssl/provider.h>

#include <keymantle/private/librarycontext_p.h>
#include <keymantle/private/reprotect_p.h>
#include "craftedstores.h"
#include "kdfwatch.h"
#include "support/p12inspector.h"
#include "support/files.h"

namespace {

using kdfwatch::Derivation;
using kdfwatch::Hold;
using kdfwatch::Password;

const QString kNewPassword = QStringLiteral("Nueva-Clave-2026!");
const QString kWrongPassword = QStringLiteral("La contraseña actual no es correcta.");

// A PBES2 file: MAC, an AES certificate safe and an AES key; one derivation each.
const char *const kModern = "vectors/pyca-cert-key-aes256cbc.p12";
const int kModernPerPassword = 3;
// PKCS#12 PBE: RC2-40 certificates and a 3DES key, each with a key and an IV derivation.
const char *const kLegacy = "vectors/pyca-cert-rc2-key-3des.p12";
const QString kFixturePassword = QStringLiteral("cryptography");

QByteArray readFixture(const char *relativePath)
{
    return testsupport::readFile(QStringLiteral(ORVEK_TEST_DATA "/") + QLatin1String(relativePath));
}

// Everything a change must keep: schemes without their salts and IVs, bags.
QByteArray keptParts(const QList<BagInfo> &bags)
{
    QByteArray parts;
    for (const BagInfo &bag : bags) {
        parts += QByteArray::number(bag.nid) + bag.scheme.fixed + bag.content;
        for (const QByteArray &attribute : bag.attributes)
            parts += attribute;
        parts += "{" + keptParts(bag.nested) + "}";
    }
    return parts;
}

QByteArray keptParts(const P12Info &info)
{
    QByteArray parts = info.problem.toUtf8() + info.mac.fixed;
    for (const SafeInfo &safe : info.safes)
        parts += "[" + safe.scheme.fixed + keptParts(safe.bags) + "]";
    return parts;
}

bool legacyLoaded()
{
    return OSSL_PROVIDER_available(keymantle::libraryContext(), "legacy") == 1;
}

// Lets the calling thread, and the pool it starts, run on its first `cores`
// cores only; the pool sizes itself from that.
class CoreLimit
{
public:
    explicit CoreLimit(int cores)
    {
        CPU_ZERO(&m_saved);
        if (sched_getaffinity(0, sizeof m_saved, &m_saved) != 0 || CPU_COUNT(&m_saved) < cores)
            return;
        cpu_set_t limited;
        CPU_ZERO(&limited);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
            if (CPU_ISSET(cpu, &m_saved)) {
                CPU_SET(cpu, &limited);
                ++taken;
            }
        }
        m_applied = sched_setaffinity(0, sizeof limited, &limited) == 0;
    }
    ~CoreLimit()
    {
        if (m_applied)
            sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    bool applied() const { return m_applied; }

private:
    cpu_set_t m_saved;
    bool m_applied = false;
};

int usableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
}

int countOf(const QVector<Derivation> &derivations, Password password)
{
    return int(std::count_if(derivations.begin(), derivations.end(),
                             [password](const Derivation &d) { return d.password == password; }));
}

} // namespace

class TestDerivations : public QObject
{
    Q_OBJECT

private slots:
    // First, while no file has needed the legacy provider in this process.
    void loadsTheLegacyProviderOnlyForFilesThatNeedIt()
    {
        const QByteArray modern = readFixture(kModern);
        const QByteArray legacy = readFixture(kLegacy);
        QVERIFY(!modern.isEmpty() && !legacy.isEmpty());
        const QByteArray expected = keptParts(inspectPkcs12(modern, {kFixturePassword.toUtf8(), false}));
        QVERIFY(!legacyLoaded());

        QByteArray before;
        keymantle::Status status = keymantle::reprotect(modern, kFixturePassword, kNewPassword, before);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        QVERIFY(!legacyLoaded());

        QByteArray legacyOutput;
        status = keymantle::reprotect(legacy, kFixturePassword, kNewPassword, legacyOutput);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        QVERIFY(legacyLoaded());
        QCOMPARE(keptParts(inspectPkcs12(legacyOutput, {kNewPassword.toUtf8(), false})),
                 keptParts(inspectPkcs12(legacy, {kFixturePassword.toUtf8(), false})));

        // The same file, now that the legacy provider is there too.
        QByteArray after;
        status = keymantle::reprotect(modern, kFixturePassword, kNewPassword, after);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        QCOMPARE(keptParts(inspectPkcs12(before, {kNewPassword.toUtf8(), false})), expected);
        QCOMPARE(keptParts(inspectPkcs12(after, {kNewPassword.toUtf8(), false})), expected);
    }

    void derivesTheNewPasswordsKeysAlongsideTheOldOnes_data()
    {
        QTest::addColumn<QByteArray>("fixture");
        QTest::addColumn<int>("perPassword");
        QTest::newRow("PBES2") << QByteArray(kModern) << kModernPerPassword;
        QTest::newRow("PKCS#12 PBE") << QByteArray(kLegacy) << 5;
    }

    // Each old-password derivation is held until a new-password one begins:
    // with a core to spare, that happens only if both are scheduled at once.
    void derivesTheNewPasswordsKeysAlongsideTheOldOnes()
    {
        QFETCH(QByteArray, fixture);
        QFETCH(int, perPassword);
        const CoreLimit limit(4);
        if (!limit.applied())
            QSKIP("needs 4 cores");
        const QByteArray input = readFixture(fixture.constData());
        QByteArray output;
        kdfwatch::start(kFixturePassword, kNewPassword, Hold::OldUntilNewBegins);
        const keymantle::Status status = keymantle::reprotect(input, kFixturePassword, kNewPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        QVERIFY2(!kdfwatch::holdGaveUp(), "no new-password derivation began while the old ones ran");

        // Exactly what no change can avoid: the check of the new file derives nothing.
        const QVector<Derivation> derivations = kdfwatch::derivations();
        QCOMPARE(countOf(derivations, Password::Old), perPassword);
        QCOMPARE(countOf(derivations, Password::New), perPassword);
        QCOMPARE(derivations.size(), 2 * perPassword);
        QCOMPARE(kdfwatch::unobservedDerivations(), 0);
        QCOMPARE(kdfwatch::finishedWorkerThreads(), kdfwatch::workerThreads());
    }

    void derivesTheOldPasswordsKeysFirstOnOneCore_data() { derivesTheNewPasswordsKeysAlongsideTheOldOnes_data(); }

    void derivesTheOldPasswordsKeysFirstOnOneCore()
    {
        QFETCH(QByteArray, fixture);
        QFETCH(int, perPassword);
        const CoreLimit limit(1);
        QVERIFY(limit.applied());
        const QByteArray input = readFixture(fixture.constData());
        QByteArray output;
        kdfwatch::start(kFixturePassword, kNewPassword);
        const keymantle::Status status = keymantle::reprotect(input, kFixturePassword, kNewPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));

        const QVector<Derivation> derivations = kdfwatch::derivations();
        QCOMPARE(derivations.size(), 2 * perPassword);
        QCOMPARE(kdfwatch::peakInFlight(), 1);
        int lastOldEnd = 0;
        int firstNewBegin = std::numeric_limits<int>::max();
        for (const Derivation &d : derivations) {
            if (d.password == Password::Old)
                lastOldEnd = std::max(lastOldEnd, d.ended);
            else if (d.password == Password::New)
                firstNewBegin = std::min(firstNewBegin, d.begun);
        }
        QVERIFY2(lastOldEnd < firstNewBegin, "a new-password derivation ran before an old-password one");
    }

    void stopsAtAFailedMacAndLeavesNoThreadBehind_data()
    {
        QTest::addColumn<int>("cores");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("holdUntilRetry");
        // Not ASCII: the MAC is tried once more, with the byte-wise form, on
        // the calling thread; everything else is held until then.
        const QString nonAscii = QStringLiteral("Contraseña-mala-1");
        QTest::newRow("1 core") << 1 << nonAscii << true;
        QTest::newRow("2 cores") << 2 << nonAscii << true;
        QTest::newRow("4 cores") << 4 << nonAscii << true;
        QTest::newRow("every core") << usableCores() << nonAscii << true;
        QTest::newRow("every core, ASCII password") << usableCores() << QStringLiteral("Clave-mala-1") << false;
    }

    void stopsAtAFailedMacAndLeavesNoThreadBehind()
    {
        QFETCH(int, cores);
        QFETCH(QString, password);
        QFETCH(bool, holdUntilRetry);
        const CoreLimit limit(cores);
        if (!limit.applied())
            QSKIP("not enough cores");
        const QByteArray input = readFixture(kModern);
        QByteArray output;
        // Every core busy before the MAC is found wrong, so that nothing is
        // taken up between its failure and the retry.
        const int atOnce = std::min(cores, 2 * kModernPerPassword);
        kdfwatch::start(password, kNewPassword, holdUntilRetry ? Hold::AllUntilSecondMac : Hold::None, atOnce);
        QCOMPARE(keymantle::reprotect(input, password, kNewPassword, output).message(), kWrongPassword);
        QVERIFY(output.isEmpty());
        QVERIFY2(!kdfwatch::holdGaveUp(), "a held derivation waited in vain");

        // Every thread that derived has ended by the time the call returns.
        QCOMPARE(kdfwatch::finishedWorkerThreads(), kdfwatch::workerThreads());
        const QVector<Derivation> derivations = kdfwatch::derivations();
        for (const Derivation &d : derivations)
            QVERIFY(d.ended > 0);
        if (!holdUntilRetry)
            return;

        // Only what had begun before the MAC failed; nothing queued behind it.
        QVector<Derivation> macs;
        int others = 0;
        for (const Derivation &d : derivations) {
            QVERIFY2(!d.afterRelease, "a derivation began after the MAC had failed");
            if (d.mac && d.password != Password::New)
                macs.append(d);
            else
                ++others;
        }
        QCOMPARE(macs.size(), 2);
        QVERIFY(macs.at(1).onCaller);
        QCOMPARE(others, atOnce - 1);
    }

    void stopsTheDerivationsInFlightWhenTheMacFails_data()
    {
        QTest::addColumn<int>("cores");
        QTest::addColumn<QString>("password");
        const QString ascii = QStringLiteral("Clave-mala-1");
        // Tried once more on the calling thread, in its byte-wise form, while the others wait.
        const QString nonAscii = QStringLiteral("Contraseña-mala-1");
        QTest::newRow("2 cores") << 2 << ascii;
        QTest::newRow("4 cores, not ASCII") << 4 << nonAscii;
        QTest::newRow("every core") << usableCores() << ascii;
        QTest::newRow("every core, not ASCII") << usableCores() << nonAscii;
    }

    // Every derivation begun beside the MAC is held at its first look at the
    // stop flag until it is asked to stop: the call returns only because the
    // failed MAC stops them, and each ends before its last iteration.
    void stopsTheDerivationsInFlightWhenTheMacFails()
    {
        QFETCH(int, cores);
        QFETCH(QString, password);
        const CoreLimit limit(cores);
        if (!limit.applied() || cores < 2)
            QSKIP("needs 2 cores");
        const QByteArray input = readFixture(kModern);
        QByteArray output;
        const int atOnce = std::min(cores, 2 * kModernPerPassword);
        kdfwatch::start(password, kNewPassword, Hold::OthersUntilStopped, atOnce);
        QCOMPARE(keymantle::reprotect(input, password, kNewPassword, output).message(), kWrongPassword);
        QVERIFY2(!kdfwatch::holdGaveUp(), "a derivation in flight was never asked to stop");
        QCOMPARE(kdfwatch::finishedWorkerThreads(), kdfwatch::workerThreads());

        int stopped = 0;
        for (const Derivation &d : kdfwatch::derivations()) {
            QVERIFY(d.ended > 0);
            if (d.mac && d.password != Password::New)
                continue;
            QVERIFY(d.heldUntilStop);
            QVERIFY2(d.stopped, "a derivation asked to stop ran to its end");
            ++stopped;
        }
        QVERIFY(stopped >= atOnce - 1);
    }

    void readsTheBagsOnlyOnceTheMacIsRight_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("perPassword");
        // A 3DES key, with a key and an IV derivation, and the MAC.
        const QByteArray large = storeWithManyBags("clave-grande", 6000, 1, -1);
        QVERIFY(large.size() > 4 * 1024 * 1024);
        QTest::newRow("several MiB of bags") << large << 3;
        QTest::newRow("a key that costs more than two MACs")
            << storeWithCostlyKey("clave-grande", 20000, 1000) << 3;
    }

    // A wrong password on such a file costs the MAC alone: no key derivation
    // begins, whatever the cores, before the MAC has shown the password right.
    void readsTheBagsOnlyOnceTheMacIsRight()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, perPassword);
        QVERIFY(!input.isEmpty());
        const QString password = QStringLiteral("clave-grande");
        QByteArray output;
        kdfwatch::start(QStringLiteral("Clave-mala-1"), kNewPassword);
        QCOMPARE(keymantle::reprotect(input, QStringLiteral("Clave-mala-1"), kNewPassword, output).message(),
                 kWrongPassword);
        for (const Derivation &d : kdfwatch::derivations())
            QVERIFY2(d.mac, "a key derivation began before the MAC was verified");
        QCOMPARE(kdfwatch::unobservedDerivations(), 0);
        QCOMPARE(kdfwatch::finishedWorkerThreads(), kdfwatch::workerThreads());

        kdfwatch::start(password, kNewPassword);
        const keymantle::Status status = keymantle::reprotect(input, password, kNewPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        const QVector<Derivation> derivations = kdfwatch::derivations();
        QCOMPARE(countOf(derivations, Password::Old), perPassword);
        QCOMPARE(countOf(derivations, Password::New), perPassword);
        QCOMPARE(derivations.size(), 2 * perPassword);
        QCOMPARE(kdfwatch::unobservedDerivations(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDerivations)
#include "tst_derivations.moc"
