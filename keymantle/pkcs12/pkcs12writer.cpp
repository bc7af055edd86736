#include <keymantle/private/pkcs12writer_p.h>

#include <keymantle/private/derbuilder_p.h>

namespace keymantle {

namespace {

// id-data and id-encryptedData (RFC 5652 4 and 8, as RFC 7292 5.1 uses them).
const unsigned char kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const unsigned char kEncryptedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};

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
        SecretBytes der;
        DerBuilder builder(der);
        if (!pfx(builder) || !builder.finish())
            return Status::encodingFailed();
        out = der.toByteArray();
        return Status::ok();
    }

private:
    Status planNewKeys(DerivationPool &pool)
    {
        const std::vector<EncryptedElement *> elements = allElementsInnermostFirst(m_model);
        for (const EncryptedElement *element : elements) {
            if (!element->opened)
                return Status::checkFailed();
        }
        return m_newKeys.plan(m_model.mac ? &*m_model.mac : nullptr, elements, pool);
    }

    Status awaitNewKeys(DerivationPool &pool)
    {
        if (!m_newKeys.complete(pool) || (m_model.mac && !m_newKeys.forMac()))
            return Status::checkFailed();
        return Status::ok();
    }

    // RFC 7292 4: PFX ::= SEQUENCE { version INTEGER {v3(3)}, authSafe ContentInfo,
    //     macData MacData OPTIONAL }
    // with authSafe a ContentInfo { id-data, [0] EXPLICIT OCTET STRING } whose octets
    // are the AuthenticatedSafe, and the MAC over those octets.
    bool pfx(DerBuilder &out)
    {
        out.openSequence();
        out.integer(m_model.version);
        out.openSequence();
        out.append(kDataOid, sizeof kDataOid);
        out.openExplicit(0);
        out.openOctetString();
        if (!authenticatedSafe(out))
            return false;
        QByteArray mac;
        if (!authenticate(out.openContent(), out.openContentSize(), mac))
            return false;
        out.close();
        out.close();
        out.close();
        if (const NewKeys::MacKey *key = m_newKeys.forMac())
            key->scheme.appendMacData(out, mac);
        out.close();
        return true;
    }

    // AuthenticatedSafe ::= SEQUENCE OF ContentInfo
    bool authenticatedSafe(DerBuilder &out)
    {
        out.openSequence();
        for (const AuthSafeEntry &entry : m_model.entries) {
            if (!(entry.element ? encryptedContentInfo(entry, out) : dataContentInfo(entry.contents, out)))
                return false;
        }
        out.close();
        return true;
    }

    // The MAC under the new key over the authenticated safe's octets, left
    // empty when there is no MAC.
    bool authenticate(const unsigned char *authSafe, std::size_t size, QByteArray &mac) const
    {
        const NewKeys::MacKey *key = m_newKeys.forMac();
        if (!key)
            return true;
        // Read before anything more is written.
        const QByteArray view = QByteArray::fromRawData(reinterpret_cast<const char *>(authSafe), int(size));
        return key->scheme.computeMac(key->key, view, mac);
    }

    // ContentInfo ::= SEQUENCE { contentType id-data, content [0] EXPLICIT OCTET STRING }
    // holding a SafeContents in the clear.
    bool dataContentInfo(const SafeContentsModel &contents, DerBuilder &out)
    {
        out.openSequence();
        out.append(kDataOid, sizeof kDataOid);
        out.openExplicit(0);
        out.openOctetString();
        if (!safeContents(contents, out))
            return false;
        out.close();
        out.close();
        out.close();
        return true;
    }

    // ContentInfo ::= SEQUENCE { contentType id-encryptedData, content [0] EXPLICIT EncryptedData }
    // EncryptedData ::= SEQUENCE { version INTEGER, encryptedContentInfo EncryptedContentInfo }
    // EncryptedContentInfo ::= SEQUENCE { contentType id-data, contentEncryptionAlgorithm
    //     AlgorithmIdentifier, encryptedContent [0] IMPLICIT OCTET STRING }
    // (RFC 5652 8 and 6.1), the ciphertext of a SafeContents.
    bool encryptedContentInfo(const AuthSafeEntry &entry, DerBuilder &out)
    {
        const EncryptedElement &element = *entry.element;
        const NewKeys::ElementKey *planned = m_newKeys.forElement(element);
        SecretBytes plaintext;
        DerBuilder inner(plaintext);
        if (!planned || !element.contents || !safeContents(*element.contents, inner))
            return false;
        inner.appendZeros(element.trailingZeros);
        QByteArray ciphertext;
        if (!inner.finish() || !encrypt(element, plaintext, ciphertext))
            return false;
        plaintext.clear();
        out.openSequence();
        out.append(kEncryptedDataOid, sizeof kEncryptedDataOid);
        out.openExplicit(0);
        out.openSequence();
        out.integer(entry.encryptedDataVersion);
        out.openSequence();
        out.append(kDataOid, sizeof kDataOid);
        out.append(planned->scheme.der());
        out.primitive(0, V_ASN1_CONTEXT_SPECIFIC, ciphertext);
        out.close();
        out.close();
        out.close();
        out.close();
        return true;
    }

    // SafeContents ::= SEQUENCE OF SafeBag; runs of bags kept as they were go in as they are.
    bool safeContents(const SafeContentsModel &contents, DerBuilder &out)
    {
        out.openSequence();
        for (const SafeBagModel &bag : contents.bags) {
            if (bag.kind == SafeBagModel::Kind::Opaque)
                out.append(bag.run, bag.runSize);
            else if (!safeBag(bag, out))
                return false;
        }
        out.close();
        return true;
    }

    // SafeBag ::= SEQUENCE { bagId OBJECT IDENTIFIER, bagValue [0] EXPLICIT ANY,
    //     bagAttributes SET OF PKCS12Attribute OPTIONAL }
    // with the attributes in the order they were read.
    bool safeBag(const SafeBagModel &bag, DerBuilder &out)
    {
        out.openSequence();
        out.append(bag.bagId);
        out.openExplicit(0);
        if (!bagValue(bag, out))
            return false;
        out.close();
        if (bag.hasAttributes) {
            out.openSet();
            for (const SecretBytes &attribute : bag.attributes)
                out.append(attribute);
            out.close();
        }
        out.close();
        return true;
    }

    bool bagValue(const SafeBagModel &bag, DerBuilder &out)
    {
        switch (bag.kind) {
        case SafeBagModel::Kind::ShroudedKey:
            return encryptedPrivateKeyInfo(*bag.element, out);
        case SafeBagModel::Kind::ShroudedSecret:
            return secretBag(bag, out);
        case SafeBagModel::Kind::NestedContents:
            return safeContents(*bag.nested, out);
        case SafeBagModel::Kind::Opaque:
            break;
        }
        return false;
    }

    // SecretBag ::= SEQUENCE { secretTypeId OBJECT IDENTIFIER, secretValue [0] EXPLICIT ANY }
    // its value an EncryptedPrivateKeyInfo, inside an OCTET STRING where the file had one.
    bool secretBag(const SafeBagModel &bag, DerBuilder &out)
    {
        out.openSequence();
        out.append(bag.secretTypeId);
        out.openExplicit(0);
        if (bag.secretValueWrapped)
            out.openOctetString();
        if (!encryptedPrivateKeyInfo(*bag.element, out))
            return false;
        if (bag.secretValueWrapped)
            out.close();
        out.close();
        out.close();
        return true;
    }

    // EncryptedPrivateKeyInfo ::= SEQUENCE { encryptionAlgorithm AlgorithmIdentifier,
    //     encryptedData OCTET STRING } (RFC 5958 3)
    bool encryptedPrivateKeyInfo(const EncryptedElement &element, DerBuilder &out)
    {
        const NewKeys::ElementKey *planned = m_newKeys.forElement(element);
        QByteArray ciphertext;
        if (!planned || !encrypt(element, element.plaintext, ciphertext))
            return false;
        out.openSequence();
        out.append(planned->scheme.der());
        out.octetString(ciphertext);
        out.close();
        return true;
    }

    bool encrypt(const EncryptedElement &element, const SecretBytes &plaintext, QByteArray &ciphertext) const
    {
        const NewKeys::ElementKey *planned = m_newKeys.forElement(element);
        return planned && planned->derived && planned->scheme.encrypt(planned->key, plaintext, ciphertext);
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
