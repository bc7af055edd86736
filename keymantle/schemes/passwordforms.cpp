/*
 * Turns a typed password into the bytes a scheme expects, in the several forms that files have
 * been written with. A caller gets the candidates from passwordForms and encodes them one by one
 * with encodePassword, which clears its output first and refuses forms that do not apply.
 */
#include <keymantle/private/passwordforms_p.h>

#include <openssl/crypto.h>

namespace keymantle {

namespace {

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7F)
            return false;
    }
    return true;
}

// Latin-1 covers U+0000 to U+00FF: é (U+00E9) fits, the euro sign (U+20AC) does not.
bool fitsLatin1(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xFF)
            return false;
    }
    return true;
}

SecretBytes utf8Bytes(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    SecretBytes bytes(utf8);
    // The temporary holds the password in plain bytes, so it is wiped before its memory is
    // released.
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    return bytes;
}

// High byte first, as BMPString requires: A (U+0041) becomes 00 41.
void appendBmpChar(SecretBytes &out, char16_t unit)
{
    out.appendByte(static_cast<unsigned char>(unit >> 8));
    out.appendByte(static_cast<unsigned char>(unit & 0xFF));
}

} // namespace

std::vector<PasswordForm> passwordForms(const QString &password, PasswordEncoding encoding)
{
    std::vector<PasswordForm> forms{PasswordForm::Standard};
    if (encoding == PasswordEncoding::Bmp) {
        if (password.isEmpty())
            forms.push_back(PasswordForm::Absent);
        // For ASCII text this form would give the same bytes as the standard one, so trying it
        // would only repeat a costly derivation.
        if (!isAscii(password))
            forms.push_back(PasswordForm::ByteWise);
    } else if (!isAscii(password) && fitsLatin1(password)) {
        forms.push_back(PasswordForm::Latin1);
    }
    return forms;
}

bool encodePassword(const QString &password, PasswordEncoding encoding, PasswordForm form,
                    SecretBytes &out)
{
    out.clear();
    switch (form) {
    case PasswordForm::Standard:
        if (encoding == PasswordEncoding::Raw) {
            out = utf8Bytes(password);
        } else {
            // UTF-16 code units as they are: characters outside the BMP stay surrogate pairs.
            for (const QChar c : password)
                appendBmpChar(out, c.unicode());
            appendBmpChar(out, 0);
        }
        return true;
    case PasswordForm::Absent:
        // The output is already empty, which is the whole encoding; the standard form of an empty
        // BMP password is two zero bytes.
        return password.isEmpty();
    case PasswordForm::ByteWise: {
        if (encoding != PasswordEncoding::Bmp)
            return false;
        const SecretBytes utf8 = utf8Bytes(password);
        // é is C3 A9 in UTF-8 and becomes 00 C3 00 A9 here, against 00 E9 in the standard form.
        for (std::size_t i = 0; i < utf8.size(); ++i)
            appendBmpChar(out, utf8.data()[i]);
        appendBmpChar(out, 0);
        return true;
    }
    case PasswordForm::Latin1:
        if (encoding != PasswordEncoding::Raw || !fitsLatin1(password))
            return false;
        for (const QChar c : password)
            out.appendByte(static_cast<unsigned char>(c.unicode()));
        return true;
    }
    return false;
}

} // namespace keymantle
