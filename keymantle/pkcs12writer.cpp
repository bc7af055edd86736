#include "pkcs12writer.h"

#include <climits>
#include <map>

#include <openssl/objects.h>

#include "derencoding.h"
#include "parallel.h"
#include "pkcs12asn1.h"

namespace keymantle {

namespace {

struct Reprotection {
    PbeScheme scheme;
    DerivedKey key;
    bool derived = false;
};

template <class T, int (*encode)(const T *, unsigned char **)>
bool encodeTo(const T *object, SecretBytes &der)
{
    unsigned char *encoded = nullptr;
    const int length = encode(object, &encoded);
    if (length <= 0)
        return false;
    der = SecretBytes(encoded, std::size_t(length));
    OPENSSL_clear_free(encoded, std::size_t(length));
    return true;
}

bool appendHeader(SecretBytes &out, bool constructed, std::size_t length, int tag)
{
    if (length > std::size_t(INT_MAX / 2))
        return false;
    unsigned char header[16];
    unsigned char *cursor = header;
    ASN1_put_object(&cursor, constructed ? 1 : 0, int(length), tag, V_ASN1_UNIVERSAL);
    out.append(header, std::size_t(cursor - header));
    return true;
}

std::size_t headerSize(std::size_t length)
{
    return std::size_t(ASN1_object_size(0, int(length), V_ASN1_SEQUENCE)) - length;
}

void appendTagged(SecretBytes &out, bool constructed, std::size_t length, int tag, int tagClass)
{
    unsigned char header[16];
    unsigned char *cursor = header;
    ASN1_put_object(&cursor, constructed ? 1 : 0, int(length), tag, tagClass);
    out.append(header, std::size_t(cursor - header));
}

ASN1_TYPE *octetStringAny(const unsigned char *data, std::size_t size)
{
    Asn1TypePtr value(ASN1_TYPE_new());
    Asn1StringPtr string(ASN1_OCTET_STRING_new());
    if (!value || !string || size > std::size_t(INT_MAX) || ASN1_OCTET_STRING_set(string.get(), data, int(size)) != 1)
        return nullptr;
    ASN1_TYPE_set(value.get(), V_ASN1_OCTET_STRING, string.release());
    return value.release();
}

class Writer
{
public:
    Writer(Pkcs12Model &model, const QString &password, DerivationCache &cache)
        : m_model(model), m_password(password), m_cache(cache) {}

    Status run(QByteArray &out)
    {
        std::vector<EncryptedElement *> elements = allElementsInnermostFirst(m_model);
        for (EncryptedElement *element : elements) {
            if (!element->opened)
                return Status::checkFailed();
            const Status status = element->scheme.withFreshRandomness(m_plans[element].scheme);
            if (!status.isOk())
                return status;
        }
        std::optional<MacScheme> mac;
        SecretBytes macKey;
        if (m_model.mac) {
            mac.emplace();
            const Status status = m_model.mac->withFreshRandomness(*mac);
            if (!status.isOk())
                return status;
        }

        // Every new-password derivation at once: they do not depend on each other.
        const std::size_t macJobs = mac ? 1 : 0;
        bool macDerived = false;
        runInParallel(macJobs + elements.size(), [&](std::size_t index) {
            if (index < macJobs) {
                SecretBytes encoded;
                macDerived = encodePassword(m_password, mac->passwordEncoding(), PasswordForm::Standard, encoded)
                    && mac->deriveKey(encoded, macKey, &m_cache);
                return;
            }
            Reprotection &plan = m_plans.find(elements[index - macJobs])->second;
            SecretBytes encoded;
            plan.derived = encodePassword(m_password, plan.scheme.passwordEncoding(), PasswordForm::Standard, encoded)
                && plan.scheme.deriveKey(encoded, plan.key, &m_cache);
        });
        if (mac && !macDerived)
            return Status::checkFailed();

        SecretBytes body;
        for (const AuthSafeEntry &entry : m_model.entries) {
            SecretBytes info;
            if (!(entry.element ? encryptedContentInfo(entry, info) : dataContentInfo(entry.contents, info)))
                return Status::checkFailed();
            body.append(info);
        }
        SecretBytes authSafe;
        if (!appendHeader(authSafe, true, body.size(), V_ASN1_SEQUENCE))
            return Status::checkFailed();
        authSafe.append(body);
        body.clear();

        SecretBytes macDataDer;
        if (mac) {
            QByteArray value;
            MacDataPtr macData;
            const QByteArray covered = QByteArray::fromRawData(reinterpret_cast<const char *>(authSafe.data()),
                                                               int(authSafe.size()));
            if (!mac->computeMac(macKey, covered, value) || !(macData = mac->macData(value))
                || !encodeTo<KM_MAC_DATA, i2d_KM_MAC_DATA>(macData.get(), macDataDer))
                return Status::checkFailed();
        }
        // PFX { version, ContentInfo { pkcs7-data, [0] EXPLICIT OCTET STRING { authSafe } }, macData }
        OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> version(ASN1_INTEGER_new());
        SecretBytes versionDer;
        SecretBytes authSafeInfo;
        if (!version || ASN1_INTEGER_set_int64(version.get(), m_model.version) != 1
            || !encodeTo<ASN1_INTEGER, i2d_ASN1_INTEGER>(version.get(), versionDer)
            || !dataContentInfo(authSafe, authSafeInfo))
            return Status::checkFailed();
        authSafe.clear();
        SecretBytes der;
        if (!appendHeader(der, true, versionDer.size() + authSafeInfo.size() + macDataDer.size(), V_ASN1_SEQUENCE))
            return Status::checkFailed();
        der.append(versionDer);
        der.append(authSafeInfo);
        authSafeInfo.clear();
        der.append(macDataDer);
        out = der.toByteArray();
        return Status::ok();
    }

private:
    bool encryptElement(const EncryptedElement &element, const SecretBytes &plaintext, QByteArray &ciphertext)
    {
        const auto found = m_plans.find(&element);
        return found != m_plans.end() && found->second.derived
            && found->second.scheme.encrypt(found->second.key, plaintext, ciphertext);
    }

    const PbeScheme &newScheme(const EncryptedElement &element) { return m_plans[&element].scheme; }

    bool encryptedPrivateKeyInfo(const EncryptedElement &element, SecretBytes &der)
    {
        QByteArray ciphertext;
        if (!encryptElement(element, element.plaintext, ciphertext))
            return false;
        X509SigPtr info(X509_SIG_new());
        X509AlgorPtr algorithm = newScheme(element).algorithm();
        X509_ALGOR *target = nullptr;
        ASN1_OCTET_STRING *data = nullptr;
        if (!info || !algorithm)
            return false;
        X509_SIG_getm(info.get(), &target, &data);
        return X509_ALGOR_copy(target, algorithm.get()) == 1
            && ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                                     ciphertext.size()) == 1
            && encodeTo<X509_SIG, i2d_X509_SIG>(info.get(), der);
    }

    bool bag(const SafeBagModel &model, const SecretBytes &valueDer, SecretBytes &der)
    {
        SafeBagPtr bag(KM_SAFE_BAG_new());
        if (!bag)
            return false;
        const unsigned char *cursor = model.bagId.data();
        ASN1_OBJECT_free(bag->bagId);
        bag->bagId = d2i_ASN1_OBJECT(nullptr, &cursor, long(model.bagId.size()));
        ASN1_TYPE_free(bag->value);
        bag->value = anyFromDer(valueDer);
        if (!bag->bagId || !bag->value)
            return false;
        if (model.hasAttributes) {
            bag->attributes = sk_ASN1_TYPE_new_null();
            if (!bag->attributes)
                return false;
            for (const SecretBytes &attribute : model.attributes) {
                ASN1_TYPE *value = anyFromDer(attribute);
                if (!value || !sk_ASN1_TYPE_push(bag->attributes, value)) {
                    ASN1_TYPE_free(value);
                    return false;
                }
            }
        }
        return encodeTo<KM_SAFE_BAG, i2d_KM_SAFE_BAG>(bag.get(), der);
    }

    bool secretBagValue(const SafeBagModel &model, const SecretBytes &encryptedKeyInfo, SecretBytes &der)
    {
        SecretBagPtr secret(KM_SECRET_BAG_new());
        if (!secret)
            return false;
        const unsigned char *cursor = model.secretTypeId.data();
        ASN1_OBJECT_free(secret->typeId);
        secret->typeId = d2i_ASN1_OBJECT(nullptr, &cursor, long(model.secretTypeId.size()));
        ASN1_TYPE_free(secret->value);
        secret->value = model.secretValueWrapped ? octetStringAny(encryptedKeyInfo.data(), encryptedKeyInfo.size())
                                                 : anyFromDer(encryptedKeyInfo);
        return secret->typeId && secret->value && encodeTo<KM_SECRET_BAG, i2d_KM_SECRET_BAG>(secret.get(), der);
    }

    bool safeContents(const SafeContentsModel &contents, SecretBytes &der)
    {
        SecretBytes body;
        for (const SafeBagModel &model : contents.bags) {
            SecretBytes value;
            SecretBytes encoded;
            switch (model.kind) {
            case SafeBagModel::Kind::Opaque:
                body.append(model.run, model.runSize);
                continue;
            case SafeBagModel::Kind::ShroudedKey:
                if (!encryptedPrivateKeyInfo(*model.element, value) || !bag(model, value, encoded))
                    return false;
                break;
            case SafeBagModel::Kind::ShroudedSecret: {
                SecretBytes keyInfo;
                if (!encryptedPrivateKeyInfo(*model.element, keyInfo) || !secretBagValue(model, keyInfo, value)
                    || !bag(model, value, encoded))
                    return false;
                break;
            }
            case SafeBagModel::Kind::NestedContents:
                if (!safeContents(*model.nested, value) || !bag(model, value, encoded))
                    return false;
                break;
            }
            body.append(encoded);
        }
        der.clear();
        if (!appendHeader(der, true, body.size(), V_ASN1_SEQUENCE))
            return false;
        der.append(body);
        return true;
    }

    // ContentInfo { pkcs7-data, [0] EXPLICIT OCTET STRING { safe } }, built in one buffer.
    static bool dataContentInfo(const SecretBytes &safe, SecretBytes &der)
    {
        static const unsigned char dataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
        const std::size_t octets = headerSize(safe.size()) + safe.size();
        const std::size_t explicitContent = headerSize(octets) + octets;
        der.clear();
        if (!appendHeader(der, true, sizeof dataOid + explicitContent, V_ASN1_SEQUENCE))
            return false;
        der.append(dataOid, sizeof dataOid);
        appendTagged(der, true, octets, 0, V_ASN1_CONTEXT_SPECIFIC);
        appendTagged(der, false, safe.size(), V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL);
        der.append(safe);
        return true;
    }

    bool dataContentInfo(const SafeContentsModel &contents, SecretBytes &der)
    {
        SecretBytes plain;
        return safeContents(contents, plain) && dataContentInfo(plain, der);
    }

    // ContentInfo { pkcs7-encryptedData, [0] EXPLICIT EncryptedData { version,
    // EncryptedContentInfo { pkcs7-data, algorithm, [0] IMPLICIT ciphertext } } }
    bool encryptedContentInfo(const AuthSafeEntry &entry, SecretBytes &der)
    {
        static const unsigned char dataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
        static const unsigned char encryptedOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
        const EncryptedElement &element = *entry.element;
        QByteArray ciphertext;
        {
            SecretBytes plaintext;
            if (!element.contents || !safeContents(*element.contents, plaintext))
                return false;
            for (std::size_t i = 0; i < element.trailingZeros; ++i)
                plaintext.appendByte(0);
            if (!encryptElement(element, plaintext, ciphertext))
                return false;
        }
        X509AlgorPtr algorithm = newScheme(element).algorithm();
        OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> version(ASN1_INTEGER_new());
        SecretBytes algorithmDer;
        SecretBytes versionDer;
        if (!algorithm || !version || ASN1_INTEGER_set_int64(version.get(), entry.encryptedDataVersion) != 1
            || !encodeTo<X509_ALGOR, i2d_X509_ALGOR>(algorithm.get(), algorithmDer)
            || !encodeTo<ASN1_INTEGER, i2d_ASN1_INTEGER>(version.get(), versionDer))
            return false;
        const std::size_t cipherSize = std::size_t(ciphertext.size());
        const std::size_t contentInfo = sizeof dataOid + algorithmDer.size() + headerSize(cipherSize) + cipherSize;
        const std::size_t encryptedData = versionDer.size() + headerSize(contentInfo) + contentInfo;
        const std::size_t explicitContent = headerSize(encryptedData) + encryptedData;
        der.clear();
        if (!appendHeader(der, true, sizeof encryptedOid + headerSize(explicitContent) + explicitContent,
                          V_ASN1_SEQUENCE))
            return false;
        der.append(encryptedOid, sizeof encryptedOid);
        appendTagged(der, true, explicitContent, 0, V_ASN1_CONTEXT_SPECIFIC);
        appendTagged(der, true, encryptedData, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
        der.append(versionDer);
        appendTagged(der, true, contentInfo, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
        der.append(dataOid, sizeof dataOid);
        der.append(algorithmDer);
        appendTagged(der, false, cipherSize, 0, V_ASN1_CONTEXT_SPECIFIC);
        der.append(reinterpret_cast<const unsigned char *>(ciphertext.constData()), cipherSize);
        return true;
    }

    Pkcs12Model &m_model;
    const QString &m_password;
    DerivationCache &m_cache;
    std::map<const EncryptedElement *, Reprotection> m_plans;
};

} // namespace

Status writePkcs12(Pkcs12Model &model, const QString &newPassword, QByteArray &out, DerivationCache &cache)
{
    return Writer(model, newPassword, cache).run(out);
}

} // namespace keymantle
