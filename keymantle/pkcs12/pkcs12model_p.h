#ifndef KEYMANTLE_PKCS12MODEL_P_H
#define KEYMANTLE_PKCS12MODEL_P_H

#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>

#include <keymantle/private/macscheme_p.h>
#include <keymantle/private/pbescheme_p.h>
#include <keymantle/private/secretbytes_p.h>

namespace keymantle {

struct SafeContentsModel;

// Something encrypted under the password: a whole EncryptedData safe, or the
// EncryptedPrivateKeyInfo of a shrouded key (or of a Java secret key).
struct EncryptedElement {
    enum class Holds { SafeContents, PrivateKeyInfo };

    Holds holds = Holds::PrivateKeyInfo;
    PbeScheme scheme;
    QByteArray ciphertext; // may be a view into the bytes read (QByteArray::fromRawData)
    bool opened = false;
    PasswordForm openedWith = PasswordForm::Standard;
    SecretBytes plaintext;
    // Zero bytes after the SafeContents in the plaintext, kept when re-encrypting.
    std::size_t trailingZeros = 0;
    // Some form of the password removed the padding, but what came out was not
    // what the element must hold.
    bool decryptedUnreadable = false;
    std::unique_ptr<SafeContentsModel> contents; // SafeContents, once opened
};

struct SafeBagModel {
    enum class Kind {
        Opaque,         // kept as its original bytes
        ShroudedKey,    // pkcs8ShroudedKeyBag
        ShroudedSecret, // secretBag holding an EncryptedPrivateKeyInfo
        NestedContents, // safeContentsBag
    };

    Kind kind = Kind::Opaque;
    // Opaque only: a run of `runCount` consecutive bags kept as they are, a view
    // into the DER of the safe that holds them, so that millions of small bags
    // cost no memory of their own.
    const unsigned char *run = nullptr;
    std::size_t runSize = 0;
    std::size_t runCount = 0;
    SecretBytes bagId;
    SecretBytes secretTypeId;
    // ShroudedSecret only: the EncryptedPrivateKeyInfo inside an OCTET STRING
    // (as Java writes it) rather than as the secret value itself (RFC 7292 4.2.5).
    bool secretValueWrapped = true;
    bool hasAttributes = false;
    std::vector<SecretBytes> attributes; // each Attribute's DER, in file order
    std::unique_ptr<EncryptedElement> element;
    std::unique_ptr<SafeContentsModel> nested;
};

struct SafeContentsModel {
    // The safe's DER when it is no view of a buffer that outlives the model
    // (BER input, normalised); the bags' runs point into it or into that buffer.
    SecretBytes owned;
    std::vector<SafeBagModel> bags;
};

// One ContentInfo of the AuthenticatedSafe: plain data, or EncryptedData.
struct AuthSafeEntry {
    std::unique_ptr<EncryptedElement> element;
    SafeContentsModel contents;
    int64_t encryptedDataVersion = 0;
};

// What one file has asked to be read so far, at any depth (each count is
// bounded), and how closely what is copied as it is must be looked into.
struct ReadContext {
    std::size_t encryptedParts = 0;
    std::size_t attributes = 0; // copied one by one, from the bags read for what they hold
    // Off only for a file this library wrote from a model whose copied values
    // were searched and that it is compared with byte for byte.
    bool searchCopiedValues = true;
};

// Views point into the buffer read, which must outlive the model.
struct Pkcs12Model {
    int64_t version = 3;
    std::vector<AuthSafeEntry> entries;
    std::optional<MacScheme> mac;
    QByteArray authSafe; // the octets the MAC covers; a view where the file is DER
    // The authenticated safe converted to DER when it is BER; the entries' views point into it.
    SecretBytes authSafeDer;
    // Zero bytes after the PFX, which some Windows tools leave; a new file keeps them.
    std::size_t trailingZeros = 0;
    ReadContext read;
};

// Every encrypted element reachable without decrypting anything more:
// top-level EncryptedData safes and shrouded bags in plain safes.
std::vector<EncryptedElement *> reachableElements(Pkcs12Model &model);
// The encrypted elements directly inside a safe (through nested safe bags).
void collectElements(SafeContentsModel &contents, std::vector<EncryptedElement *> &out);
// Every element at any depth, containers after the elements they hold.
std::vector<EncryptedElement *> allElementsInnermostFirst(Pkcs12Model &model);

// True when two opened models hold the same bags in the same safes, the same
// attribute bytes and key plaintexts, and the same schemes apart from their
// random salts and IVs.
bool sameContents(const Pkcs12Model &original, const Pkcs12Model &rewritten);

} // namespace keymantle

#endif
