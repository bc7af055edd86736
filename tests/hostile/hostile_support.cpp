#include "hostile_support.h"

#include "support/ossl.h"

#include <QFile>
#include <QProcess>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <sys/resource.h>

namespace hostile {

namespace {

using namespace testsupport;

using Key = KeyPtr;
using Certificate = CertificatePtr;
using Pkcs12 = Pkcs12Ptr;
using PrivateKeyInfo = PrivateKeyInfoPtr;
using Certificates = CertificatesPtr;
using Safes = SafesPtr;
using Bags = BagsPtr;

template <typename T, int (*Encode)(const T *, unsigned char **)>
QByteArray encoded(const T *object)
{
    return derOf<T, Encode>(object);
}

Certificate selfSigned(EVP_PKEY *key, const char *commonName, long serial)
{
    Certificate cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

QString attributesOf(const PKCS12_SAFEBAG *bag)
{
    QStringList parts;
    const STACK_OF(X509_ATTRIBUTE) *attributes = PKCS12_SAFEBAG_get0_attrs(bag);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i)
        parts << QString::fromLatin1(
            encoded<X509_ATTRIBUTE, i2d_X509_ATTRIBUTE>(sk_X509_ATTRIBUTE_value(attributes, i)).toHex());
    return parts.join(',');
}

bool listBags(const STACK_OF(PKCS12_SAFEBAG) *bags, const QByteArray &password, int depth, QStringList &contents,
              QString &why)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        const int type = PKCS12_SAFEBAG_get_nid(bag);
        QByteArray payload;
        if (type == NID_keyBag) {
            payload = encoded<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(PKCS12_SAFEBAG_get0_p8inf(bag));
        } else if (type == NID_pkcs8ShroudedKeyBag) {
            const PrivateKeyInfo key(PKCS12_decrypt_skey(bag, password.constData(), password.size()));
            if (!key) {
                why = QStringLiteral("a shrouded key does not decrypt");
                return false;
            }
            payload = encoded<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(key.get());
        } else if (type == NID_safeContentsBag) {
            contents << QStringLiteral("nested %1 {").arg(depth + 1);
            if (!listBags(PKCS12_SAFEBAG_get0_safes(bag), password, depth + 1, contents, why))
                return false;
            contents << QStringLiteral("}");
            continue;
        } else {
            payload = encoded<PKCS12_SAFEBAG, i2d_PKCS12_SAFEBAG>(bag);
        }
        contents << QStringLiteral("bag %1 [%2] %3")
                        .arg(type)
                        .arg(attributesOf(bag), QString::fromLatin1(payload.toHex()));
    }
    return true;
}

} // namespace

// Random letters and signs: no run of six of them occurs in any Spanish text.
QString currentPassword() { return QStringLiteral("Kq7%Wz2@Jx5&Rv"); }
QString newPassword() { return QStringLiteral("Tp4*Yh8$Nc3^Bm"); }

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
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Certificate cert = selfSigned(key.get(), "Titular de prueba", 1);
    Certificates chain(sk_X509_new_null());
    for (int i = 0; i < options.extraCertificates; ++i) {
        const Key caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        sk_X509_push(chain.get(), selfSigned(caKey.get(), "Autoridad de prueba", 100 + i).release());
    }
    const QByteArray pass = password.toUtf8();
    const int keyNid = options.keyNid ? options.keyNid : NID_aes_256_cbc;
    const int certNid = options.certNid ? options.certNid : NID_aes_256_cbc;
    const Pkcs12 p12(PKCS12_create(pass.constData(), "clave de prueba", key.get(), cert.get(), chain.get(), keyNid,
                                   certNid, options.iterations, options.macIterations, 0));
    const PrivateKeyInfo keyInfo(EVP_PKEY2PKCS8(key.get()));
    Fixture fixture;
    fixture.p12 = encoded<PKCS12, i2d_PKCS12>(p12.get());
    fixture.keyPkcs8 = encoded<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(keyInfo.get());
    fixture.certificate = encoded<X509, i2d_X509>(cert.get());
    ERR_clear_error();
    return fixture;
}

bool readContents(const QByteArray &p12Bytes, const QString &password, QStringList &contents, QString &why)
{
    contents.clear();
    const QByteArray pass = password.toUtf8();
    const unsigned char *in = reinterpret_cast<const unsigned char *>(p12Bytes.constData());
    const Pkcs12 p12(d2i_PKCS12(nullptr, &in, p12Bytes.size()));
    bool ok = false;
    if (!p12) {
        why = QStringLiteral("not a PKCS#12 file");
    } else if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), pass.constData(), pass.size())) {
        why = QStringLiteral("the MAC does not verify with this password");
    } else if (const Safes safes{PKCS12_unpack_authsafes(p12.get())}) {
        ok = true;
        for (int i = 0; ok && i < sk_PKCS7_num(safes.get()); ++i) {
            PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
            const int type = OBJ_obj2nid(safe->type);
            Bags bags;
            if (type == NID_pkcs7_data) {
                bags.reset(PKCS12_unpack_p7data(safe));
            } else if (type == NID_pkcs7_encrypted) {
                bags.reset(PKCS12_unpack_p7encdata(safe, pass.constData(), pass.size()));
            }
            if (!bags) {
                why = QStringLiteral("safe %1 (type %2) cannot be opened").arg(i).arg(type);
                ok = false;
                break;
            }
            contents << QStringLiteral("safe %1").arg(type);
            ok = listBags(bags.get(), pass, 0, contents, why);
        }
    } else {
        why = QStringLiteral("the authenticated safe cannot be read");
    }
    ERR_clear_error();
    return ok;
}

qint64 peakResidentBytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

QString driverPath() { return QStringLiteral(HOSTILE_DRIVER); }

DriverRun runDriver(const QStringList &arguments, const QStringList &prefix, const QString &program)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList command = prefix + QStringList{program} + arguments;
    process.start(command.first(), command.mid(1));
    // Without arguments the driver reads them from standard input: give it none.
    process.closeWriteChannel();
    DriverRun run;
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
