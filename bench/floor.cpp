#include "floor.h"
#include "support/p12inspector.h"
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

using Digest = testsupport::OpenSslPtr<EVP_MD, EVP_MD_free>;

} // namespace

bool Floor::prepare(const QByteArray &der, const char *password, QString &error)
{
    elements.clear();
    const P12Info info = inspectPkcs12(der, PeerPassword{QByteArray(password), false});
    bool ok = openFailure(info).isEmpty();
    for (int i = 0; ok && i < info.safes.size(); ++i) {
        const SafeInfo &safe = info.safes.at(i);
        ok = (!safe.encrypted || addElement(safe.scheme, safe.cipherText)) && collectBags(safe.bags);
    }
    if (ok && info.hasMac) {
        const auto *in = reinterpret_cast<const unsigned char *>(info.mac.algorithm.constData());
        testsupport::X509AlgorPtr digest(d2i_X509_ALGOR(nullptr, &in, info.mac.algorithm.size()));
        ok = bool(digest);
        if (ok)
            macDigest = OBJ_nid2sn(OBJ_obj2nid(digest->algorithm));
        macSalt = info.mac.salt;
        macValue = info.macValue;
        macIterations = int(info.mac.iterations);
        authenticatedData = info.authenticatedSafe;
    }

    // The floor's own MAC must agree with the file's before it times anything.
    QByteArray checked;
    ok = ok && (macValue.isEmpty() || (computeMac(password, checked) && checked == macValue));
    ERR_clear_error();
    if (!ok)
        error = QStringLiteral("could not read the file's elements");
    return ok;
}

bool Floor::addElement(const SchemeInfo &scheme, const QByteArray &cipherText)
{
    const auto *in = reinterpret_cast<const unsigned char *>(scheme.algorithm.constData());
    elements.push_back({testsupport::X509AlgorPtr(d2i_X509_ALGOR(nullptr, &in, scheme.algorithm.size())), cipherText});
    return bool(elements.back().algorithm);
}

bool Floor::collectBags(const QList<BagInfo> &bags)
{
    for (const BagInfo &bag : bags) {
        if ((bag.encrypted && !addElement(bag.scheme, bag.cipherText)) || !collectBags(bag.nested))
            return false;
    }
    return true;
}

bool Floor::computeMac(const char *password, QByteArray &mac) const
{
    OSSL_LIB_CTX *libctx = sslContext();
    Digest digest(EVP_MD_fetch(libctx, macDigest.c_str(), nullptr));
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
