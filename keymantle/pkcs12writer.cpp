/*
 * Turns an opened Pkcs12Model back into PFX bytes under new keys. Keys for the elements and the
 * MAC are planned and awaited first; only then does encoding start, from the inside out: bags,
 * SafeContents, ContentInfos, the authenticated safe, and last the MAC over those exact bytes. The
 * Writer holds the model and NewKeys by reference, so both must outlive the call. Failures travel
 * up as false or null until run() turns them into a Status.
 */
#include "pkcs12writer_p.h"

#include <climits>

#include <openssl/objects.h>

#include "derencoding_p.h"
#include "pkcs12layout_p.h"
#include "pkcs12asn1_p.h"

namespace keymantle {

namespace {

// Wraps a copy of the bytes in an ASN1_TYPE that the caller owns, or returns null. The size is
// tested against INT_MAX before the cast, so a larger buffer fails instead of being cut short.
ASN1_TYPE *octetStringAny(const unsigned char *data, std::size_t size)
{
    Asn1TypePtr value(ASN1_TYPE_new());
    Asn1StringPtr string(ASN1_OCTET_STRING_new());
    if (!value || !string || size > std::size_t(INT_MAX) || ASN1_OCTET_STRING_set(string.get(), data, int(size)) != 1)
        return nullptr;
    // ASN1_TYPE_set takes over the string, hence release(): left in its smart pointer it would be
    // freed twice.
    ASN1_TYPE_set(value.get(), V_ASN1_OCTET_STRING, string.release());
    return value.release();
}

class Writer
{
public:
    Writer(Pkcs12Model &model, NewKeys &newKeys) : m_model(model), m_newKeys(newKeys) {}

    Status run(DerivationPool &pool, QByteArray &out)
    {
        Status status = planNewKeys(pool);
        if (!status.isOk())
            return status;
        status = awaitNewKeys(pool);
        if (!status.isOk())
            return status;
        SecretBytes authSafe;
        MacDataPtr macData;
        // The order is forced: the MAC is computed over the encoded authSafe, and the PFX holds
        // both. Only the last step is given `out`, so a failure in the first two leaves it as it
        // was.
        if (!encodeAuthSafe(authSafe) || !authenticate(authSafe, macData)
            || !pfxDer(m_model.version, authSafe, macData.get(), out))
            return Status::encodingFailed();
        return Status::ok();
    }

private:
    Status planNewKeys(DerivationPool &pool)
    {
        const std::vector<EncryptedElement *> elements = allElementsInnermostFirst(m_model);
        for (const EncryptedElement *element : elements) {
            // The whole list is checked before plan() is called, so one unopened element stops the
            // write before new keys are asked for.
            if (!element->opened)
                return Status::checkFailed();
        }
        return m_newKeys.plan(m_model.mac ? &*m_model.mac : nullptr, elements, pool);
    }

    Status awaitNewKeys(DerivationPool &pool)
    {
        // A model with a MAC must have its MAC key by now: authenticate() takes a missing key to
        // mean that there is no MAC, and would let the file be written without one.
        if (!m_newKeys.complete(pool) || (m_model.mac && !m_newKeys.forMac()))
            return Status::checkFailed();
        return Status::ok();
    }

    bool encodeAuthSafe(SecretBytes &authSafe)
    {
        std::vector<SecretBytes> contentInfos;
        for (const AuthSafeEntry &entry : m_model.entries) {
            SecretBytes info;
            // An entry with an element becomes an encrypted ContentInfo, one without it goes out
            // as plain data. Entries keep the order they have in the model.
            if (!(entry.element ? encryptedContentInfo(entry, info) : dataContentInfo(entry.contents, info)))
                return false;
            contentInfos.push_back(std::move(info));
        }
        return sequenceOf(contentInfos, authSafe);
    }

    // The MacData over authSafe under the new key, left empty when there is no MAC.
    bool authenticate(const SecretBytes &authSafe, MacDataPtr &macData) const
    {
        const NewKeys::MacKey *mac = m_newKeys.forMac();
        if (!mac)
            return true;
        // Only read while authSafe lives.
        const QByteArray authSafeBytes = QByteArray::fromRawData(reinterpret_cast<const char *>(authSafe.data()),
                                                                 int(authSafe.size()));
        QByteArray value;
        if (!mac->scheme.computeMac(mac->key, authSafeBytes, value))
            return false;
        macData = mac->scheme.macData(value);
        return bool(macData);
    }

    // Joins items that are already encoded under one SEQUENCE header. DER states the length before
    // the content, so the sizes are summed first: items of 10 and 20 bytes give a two-byte header
    // stating 30, then the 30 bytes.
    static bool sequenceOf(const std::vector<SecretBytes> &items, SecretBytes &out)
    {
        std::size_t length = 0;
        for (const SecretBytes &item : items)
            length += item.size();
        out.clear();
        if (!appendDerHeader(out, true, length, V_ASN1_SEQUENCE))
            return false;
        for (const SecretBytes &item : items)
            out.append(item);
        return true;
    }

    // Must run after awaitNewKeys(). An element with no planned key, or with one not marked as
    // derived, fails here before the key is used.
    bool encryptElement(const EncryptedElement &element, const SecretBytes &plaintext, QByteArray &ciphertext)
    {
        const NewKeys::ElementKey *planned = m_newKeys.forElement(element);
        return planned && planned->derived && planned->scheme.encrypt(planned->key, plaintext, ciphertext);
    }

    // Takes the identifier from the same planned scheme that encryptElement() uses, so the
    // parameters written are those the data was encrypted with. Null when nothing was planned for
    // the element.
    X509AlgorPtr newAlgorithm(const EncryptedElement &element)
    {
        const NewKeys::ElementKey *planned = m_newKeys.forElement(element);
        return planned ? planned->scheme.algorithm() : nullptr;
    }

    // Encrypts the element's plaintext just as it was kept and stores it in an X509_SIG, the
    // OpenSSL type with the shape of EncryptedPrivateKeyInfo: an algorithm followed by an octet
    // string.
    bool encryptedPrivateKeyInfo(const EncryptedElement &element, SecretBytes &der)
    {
        QByteArray ciphertext;
        if (!encryptElement(element, element.plaintext, ciphertext))
            return false;
        X509SigPtr info(X509_SIG_new());
        X509AlgorPtr algorithm = newAlgorithm(element);
        X509_ALGOR *target = nullptr;
        ASN1_OCTET_STRING *data = nullptr;
        if (!info || !algorithm)
            return false;
        // Both pointers lead into info, which keeps owning them: they are filled in place and not
        // freed here.
        X509_SIG_getm(info.get(), &target, &data);
        return X509_ALGOR_copy(target, algorithm.get()) == 1
            && ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                                     ciphertext.size()) == 1
            && encodeDer<X509_SIG, i2d_X509_SIG>(info.get(), der);
    }

    // Builds a SafeBag around a value that is already encoded, with the type and attributes
    // recorded in the model.
    bool bag(const SafeBagModel &model, const SecretBytes &valueDer, SecretBytes &der)
    {
        SafeBagPtr bag(KM_SAFE_BAG_new());
        if (!bag)
            return false;
        // d2i_ASN1_OBJECT advances the pointer it is given, so it gets a local cursor. The object
        // the constructor put in the field is freed first, because the assignment would otherwise
        // leak it.
        const unsigned char *cursor = model.bagId.data();
        ASN1_OBJECT_free(bag->bagId);
        bag->bagId = d2i_ASN1_OBJECT(nullptr, &cursor, long(model.bagId.size()));
        ASN1_TYPE_free(bag->value);
        bag->value = anyFromDer(valueDer);
        if (!bag->bagId || !bag->value)
            return false;
        // The flag is separate from the list so that attributes that were present but empty still
        // get a stack, while absent ones leave the field as the constructor made it.
        if (model.hasAttributes) {
            bag->attributes = sk_ASN1_TYPE_new_null();
            if (!bag->attributes)
                return false;
            for (const SecretBytes &attribute : model.attributes) {
                ASN1_TYPE *value = anyFromDer(attribute);
                // The stack owns the value only after a successful push, so on failure it is freed
                // by hand. ASN1_TYPE_free accepts null, which covers an attribute that could not
                // be parsed.
                if (!value || !sk_ASN1_TYPE_push(bag->attributes, value)) {
                    ASN1_TYPE_free(value);
                    return false;
                }
            }
        }
        return encodeDer<KM_SAFE_BAG, i2d_KM_SAFE_BAG>(bag.get(), der);
    }

    // Puts an encrypted key into a secret bag in the form the model recorded: inside an octet
    // string when secretValueWrapped is set, otherwise as the structure itself.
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
        return secret->typeId && secret->value && encodeDer<KM_SECRET_BAG, i2d_KM_SECRET_BAG>(secret.get(), der);
    }

    // `trailingZeros` zero bytes follow the SafeContents, room made for them at once.
    bool safeContents(const SafeContentsModel &contents, SecretBytes &der, std::size_t trailingZeros = 0)
    {
        // Runs of bags kept as they were are copied once, straight into place.
        std::vector<SecretBytes> bags;
        bags.reserve(contents.bags.size());
        std::size_t length = 0;
        for (const SafeBagModel &model : contents.bags) {
            SecretBytes value;
            SecretBytes encoded;
            switch (model.kind) {
            case SafeBagModel::Kind::Opaque:
                // The run is not in `encoded`, so its size is added here. The empty `encoded`
                // pushed below keeps both vectors in step for the copying loop: a run of 300 bytes
                // and a rebuilt bag of 120 make 300 + 0 + 120 = 420.
                length += model.runSize;
                break;
            case SafeBagModel::Kind::ShroudedKey:
                if (!encryptedPrivateKeyInfo(*model.element, value) || !bag(model, value, encoded))
                    return false;
                break;
            case SafeBagModel::Kind::ShroudedSecret: {
                SecretBytes keyInfo;
                // Three layers, each fed by the one before: the encrypted key, the secret bag that
                // holds it, and the safe bag around that.
                if (!encryptedPrivateKeyInfo(*model.element, keyInfo) || !secretBagValue(model, keyInfo, value)
                    || !bag(model, value, encoded))
                    return false;
                break;
            }
            case SafeBagModel::Kind::NestedContents:
                // Nested contents get no trailing zeros and no encryption of their own; they are
                // protected only by the layer they end up in, if that one is encrypted.
                if (!safeContents(*model.nested, value) || !bag(model, value, encoded))
                    return false;
                break;
            }
            length += encoded.size();
            bags.push_back(std::move(encoded));
        }
        der.clear();
        DerHeader sequence;
        if (!derHeader(true, length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, sequence))
            return false;
        // This is the exact final size. For the 420 bytes above, the header takes 4, and with 8
        // trailing zeros 432 are reserved.
        der.reserve(sequence.size + length + trailingZeros);
        der.append(sequence.bytes, sequence.size);
        for (std::size_t i = 0; i < bags.size(); ++i) {
            const SafeBagModel &model = contents.bags[i];
            if (model.kind == SafeBagModel::Kind::Opaque)
                der.append(model.run, model.runSize);
            else
                der.append(bags[i]);
        }
        // The zeros come after the SEQUENCE and are not counted in its length, so a reader of the
        // SafeContents finds its end before them.
        for (std::size_t i = 0; i < trailingZeros; ++i)
            der.appendByte(0);
        return true;
    }

    bool dataContentInfo(const SafeContentsModel &contents, SecretBytes &der)
    {
        SecretBytes plain;
        // The namespace must be spelled out: the bare name would find this member, not the
        // function that takes encoded bytes.
        return safeContents(contents, plain) && keymantle::dataContentInfo(plain, der);
    }

    // Rebuilds the safe from its parsed contents, not from the decrypted bytes, because bags
    // inside may hold encrypted elements that need new keys as well. An element without parsed
    // contents fails.
    bool encryptedContentInfo(const AuthSafeEntry &entry, SecretBytes &der)
    {
        const EncryptedElement &element = *entry.element;
        SecretBytes plaintext;
        QByteArray ciphertext;
        if (!element.contents || !safeContents(*element.contents, plaintext, element.trailingZeros)
            || !encryptElement(element, plaintext, ciphertext))
            return false;
        plaintext.clear();
        const X509AlgorPtr algorithm = newAlgorithm(element);
        return algorithm && encryptedDataContentInfo(entry.encryptedDataVersion, algorithm.get(), ciphertext, der);
    }

    Pkcs12Model &m_model;
    NewKeys &m_newKeys;
};

} // namespace

Status writePkcs12(Pkcs12Model &model, NewKeys &newKeys, DerivationPool &pool, QByteArray &out)
{
    return Writer(model, newKeys).run(pool, out);
}

} // namespace keymantle
