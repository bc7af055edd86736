#include "floor.h"
#include "sslcontext.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace benchfiles {

namespace {

using Pkcs12 = std::unique_ptr<PKCS12, decltype(&PKCS12_free)>;
using Digest = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

void freeSafes(STACK_OF(PKCS7) *safes)
{
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
void freeBags(STACK_OF(PKCS12_SAFEBAG) *bags)
{
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
using Safes = std::unique_ptr<STACK_OF(PKCS7), decltype(&freeSafes)>;
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), decltype(&freeBags)>;

QByteArray bytesOf(const ASN1_STRING *text)
{
    return QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                      ASN1_STRING_length(text));
}

} // namespace

bool Floor::prepare(const QByteArray &der, const char *password, QString &error)
{
    elements.clear();
    const auto *in = reinterpret_cast<const unsigned char *>(der.constData());
    Pkcs12 p12(d2i_PKCS12(nullptr, &in, der.size()), &PKCS12_free);
    Safes safes(p12 ? PKCS12_unpack_authsafes(p12.get()) : nullptr, &freeSafes);
    bool ok = bool(safes);

    const ASN1_OCTET_STRING *mac = nullptr;
    const X509_ALGOR *macAlgorithm = nullptr;
    const ASN1_OCTET_STRING *salt = nullptr;
    const ASN1_INTEGER *iterations = nullptr;
    if (ok)
        PKCS12_get0_mac(&mac, &macAlgorithm, &salt, &iterations, p12.get());
    if (ok && mac) {
        const ASN1_OBJECT *digest = nullptr;
        X509_ALGOR_get0(&digest, nullptr, nullptr, macAlgorithm);
        macDigest = OBJ_nid2sn(OBJ_obj2nid(digest));
        macSalt = bytesOf(salt);
        macValue = bytesOf(mac);
        macIterations = iterations ? int(ASN1_INTEGER_get(iterations)) : 1;
        unsigned char *data = nullptr;
        const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(safes.get()), &data,
                                         ASN1_ITEM_rptr(PKCS12_AUTHSAFES));
        ok = length > 0;
        if (ok)
            authenticatedData = QByteArray(reinterpret_cast<const char *>(data), length);
        OPENSSL_free(data);
    }

    for (int i = 0; ok && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            Bags bags(PKCS12_unpack_p7data(safe), &freeBags);
            ok = bags && collectBags(bags.get());
        } else if (type == NID_pkcs7_encrypted) {
            const PKCS7_ENC_CONTENT *content = safe->d.encrypted->enc_data;
            elements.push_back({{X509_ALGOR_dup(content->algorithm), &X509_ALGOR_free},
                                bytesOf(content->enc_data)});
            auto *decrypted = static_cast<STACK_OF(PKCS12_SAFEBAG) *>(PKCS12_item_decrypt_d2i_ex(
                content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), password, -1,
                content->enc_data, 1, sslContext(), nullptr));
            Bags bags(decrypted, &freeBags);
            ok = elements.back().algorithm && bags && collectBags(bags.get());
        }
    }

    QByteArray checked;
    ok = ok && (macValue.isEmpty() || (computeMac(password, checked) && checked == macValue));
    ERR_clear_error();
    if (!ok)
        error = QStringLiteral("could not read the file's elements");
    return ok;
}

bool Floor::collectBags(const STACK_OF(PKCS12_SAFEBAG) *bags)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        const int type = PKCS12_SAFEBAG_get_nid(bag);
        if (type == NID_pkcs8ShroudedKeyBag) {
            const X509_ALGOR *algorithm = nullptr;
            const ASN1_OCTET_STRING *cipherText = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, &cipherText);
            elements.push_back({{X509_ALGOR_dup(algorithm), &X509_ALGOR_free},
                                bytesOf(cipherText)});
            if (!elements.back().algorithm)
                return false;
        } else if (type == NID_safeContentsBag) {
            if (!collectBags(PKCS12_SAFEBAG_get0_safes(bag)))
                return false;
        }
    }
    return true;
}

bool Floor::computeMac(const char *password, QByteArray &mac) const
{
    OSSL_LIB_CTX *libctx = sslContext();
    Digest digest(EVP_MD_fetch(libctx, macDigest.c_str(), nullptr), &EVP_MD_free);
    const int size = digest ? EVP_MD_get_size(digest.get()) : 0;
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    const bool ok = size > 0
        && PKCS12_key_gen_utf8_ex(password, int(std::strlen(password)),
                                  reinterpret_cast<unsigned char *>(const_cast<char *>(macSalt.constData())),
                                  int(macSalt.size()), PKCS12_MAC_ID, macIterations, size, key,
                                  digest.get(), libctx, nullptr)
        && EVP_Q_mac(libctx, "HMAC", nullptr, macDigest.c_str(), nullptr, key, size_t(size),
                     reinterpret_cast<const unsigned char *>(authenticatedData.constData()),
                     size_t(authenticatedData.size()), out, sizeof out, &outLength);
    OPENSSL_cleanse(key, sizeof key);
    if (ok)
        mac = QByteArray(reinterpret_cast<const char *>(out), int(outLength));
    return ok;
}

bool Floor::reencrypt(const Element &element, const char *oldPassword,
                      const char *newPassword) const
{
    unsigned char *plain = nullptr;
    int plainLength = 0;
    unsigned char *cipher = nullptr;
    int cipherLength = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(element.cipherText.constData());
    const bool ok = PKCS12_pbe_crypt_ex(element.algorithm.get(), oldPassword, -1, in,
                                        element.cipherText.size(), &plain, &plainLength, 0,
                                        sslContext(), nullptr)
        && PKCS12_pbe_crypt_ex(element.algorithm.get(), newPassword, -1, plain, plainLength,
                               &cipher, &cipherLength, 1, sslContext(), nullptr);
    OPENSSL_clear_free(plain, size_t(plainLength));
    OPENSSL_free(cipher);
    return ok;
}

bool Floor::crypt(const Element &element, const char *password, bool encrypting) const
{
    unsigned char *out = nullptr;
    int outLength = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(element.cipherText.constData());
    const bool ok = PKCS12_pbe_crypt_ex(element.algorithm.get(), password, -1, in,
                                        element.cipherText.size(), &out, &outLength,
                                        encrypting ? 1 : 0, sslContext(), nullptr);
    OPENSSL_clear_free(out, size_t(outLength));
    ERR_clear_error();
    return ok;
}

bool Floor::runAtOnce(const char *oldPassword, const char *newPassword) const
{
    std::vector<std::function<bool()>> jobs;
    for (const Element &element : elements) {
        jobs.push_back([&, oldPassword]() { return crypt(element, oldPassword, false); });
        jobs.push_back([&, newPassword]() { return crypt(element, newPassword, true); });
    }
    if (!macValue.isEmpty()) {
        for (const char *password : {oldPassword, newPassword}) {
            jobs.push_back([this, password]() {
                QByteArray mac;
                const bool ok = computeMac(password, mac);
                ERR_clear_error();
                return ok;
            });
        }
    }
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (const std::function<bool()> &job : jobs)
        threads.emplace_back([&]() {
            if (!job())
                ok = false;
        });
    for (std::thread &thread : threads)
        thread.join();
    return ok;
}

bool Floor::run(const char *oldPassword, const char *newPassword) const
{
    bool ok = true;
    for (const Element &element : elements)
        ok = reencrypt(element, oldPassword, newPassword) && ok;
    QByteArray mac;
    if (!macValue.isEmpty())
        ok = computeMac(oldPassword, mac) && computeMac(newPassword, mac) && ok;
    ERR_clear_error();
    return ok;
}

} // namespace benchfiles
