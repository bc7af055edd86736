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

        SecretBytes authSafe;
        std::vector<SecretBytes> contentInfos;
        for (const AuthSafeEntry &entry : m_model.entries) {
            SecretBytes info;
            if (!(entry.element ? encryptedContentInfo(entry, info) : dataContentInfo(entry.contents, info)))
                return Status::checkFailed();
            contentInfos.push_back(std::move(info));
        }
        if (!sequenceOf(contentInfos, authSafe))
            return Status::checkFailed();
        const QByteArray authSafeBytes = authSafe.toByteArray();

        MacDataPtr macData;
        if (mac) {
            QByteArray value;
            if (!mac->computeMac(macKey, authSafeBytes, value) || !(macData = mac->macData(value)))
                return Status::checkFailed();
        }
        PfxPtr pfx(KM_PFX_new());
        if (!pfx || ASN1_INTEGER_set_int64(pfx->version, m_model.version) != 1
            || !setContentInfo(pfx->authSafe, NID_pkcs7_data,
                               octetStringAny(authSafe.data(), authSafe.size())))
            return Status::checkFailed();
        pfx->macData = macData.release();
        SecretBytes der;
        if (!encodeTo<KM_PFX, i2d_KM_PFX>(pfx.get(), der))
            return Status::checkFailed();
        out = der.toByteArray();
        return Status::ok();
    }

private:
    static bool sequenceOf(const std::vector<SecretBytes> &items, SecretBytes &out)
    {
        std::size_t length = 0;
        for (const SecretBytes &item : items)
            length += item.size();
        out.clear();
        if (!appendHeader(out, true, length, V_ASN1_SEQUENCE))
            return false;
        for (const SecretBytes &item : items)
            out.append(item);
        return true;
    }

    static bool setContentInfo(KM_CONTENT_INFO *info, int type, ASN1_TYPE *content)
    {
        if (!content)
            return false;
        ASN1_OBJECT_free(info->type);
        info->type = OBJ_nid2obj(type);
        ASN1_TYPE_free(info->content);
        info->content = content;
        return true;
    }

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
        std::vector<SecretBytes> bags;
        bags.reserve(contents.bags.size());
        for (const SafeBagModel &model : contents.bags) {
            SecretBytes value;
            SecretBytes encoded;
            switch (model.kind) {
            case SafeBagModel::Kind::Opaque:
                encoded = model.der;
                break;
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
            bags.push_back(std::move(encoded));
        }
        return sequenceOf(bags, der);
    }

    bool dataContentInfo(const SafeContentsModel &contents, SecretBytes &der)
    {
        SecretBytes plain;
        ContentInfoPtr info(KM_CONTENT_INFO_new());
        return info && safeContents(contents, plain)
            && setContentInfo(info.get(), NID_pkcs7_data, octetStringAny(plain.data(), plain.size()))
            && encodeTo<KM_CONTENT_INFO, i2d_KM_CONTENT_INFO>(info.get(), der);
    }

    bool encryptedContentInfo(const AuthSafeEntry &entry, SecretBytes &der)
    {
        const EncryptedElement &element = *entry.element;
        SecretBytes plaintext;
        QByteArray ciphertext;
        if (!element.contents || !safeContents(*element.contents, plaintext))
            return false;
        for (std::size_t i = 0; i < element.trailingZeros; ++i)
            plaintext.appendByte(0);
        if (!encryptElement(element, plaintext, ciphertext))
            return false;
        EncryptedDataPtr data(KM_ENCRYPTED_DATA_new());
        X509AlgorPtr algorithm = newScheme(element).algorithm();
        if (!data || !algorithm || ASN1_INTEGER_set_int64(data->version, entry.encryptedDataVersion) != 1)
            return false;
        KM_ENCRYPTED_CONTENT_INFO *content = data->content;
        ASN1_OBJECT_free(content->contentType);
        content->contentType = OBJ_nid2obj(NID_pkcs7_data);
        content->encryptedContent = ASN1_OCTET_STRING_new();
        if (!content->encryptedContent || X509_ALGOR_copy(content->algorithm, algorithm.get()) != 1
            || ASN1_OCTET_STRING_set(content->encryptedContent,
                                     reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                                     ciphertext.size()) != 1)
            return false;
        SecretBytes encryptedData;
        if (!encodeTo<KM_ENCRYPTED_DATA, i2d_KM_ENCRYPTED_DATA>(data.get(), encryptedData))
            return false;
        ContentInfoPtr info(KM_CONTENT_INFO_new());
        return info && setContentInfo(info.get(), NID_pkcs7_encrypted, anyFromDer(encryptedData))
            && encodeTo<KM_CONTENT_INFO, i2d_KM_CONTENT_INFO>(info.get(), der);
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
