/*
 * Compares two inspected PKCS#12 files to tell whether a password change altered only what it
 * should. The MAC comes first, then each safe and its bags, nested ones included; the first
 * difference found is returned as text, and an empty string means none. Contents and schemes must
 * match, while salts and IVs must keep their length but not their value. changeProblem is the
 * entry point that first opens the changed file.
 */
#include "support/p12inspector.h"

namespace {

// Shorter random parts repeat by chance too often (one in 256 for one byte)
// for a repeat to prove anything.
constexpr int kShortestRenewed = 8;

// Two empty values do not count as a repeat, so a scheme without an IV passes.
bool repeated(const QByteArray &a, const QByteArray &b) { return a.size() >= kShortestRenewed && a == b; }

// A salt its writer left empty is renewed at the usual length: 8 bytes for
// PKCS#12 encryption and MACs, 16 for PBKDF2. `fixed` as it then reads.
bool renewedEmptySalt(const SchemeInfo &a, const SchemeInfo &b)
{
    // The order of arguments matters: a is the scheme before the change and b the one after.
    return a.salt.isEmpty() && (b.salt.size() == 8 || b.salt.size() == 16);
}

QByteArray fixedAfterRenewal(const SchemeInfo &a, const SchemeInfo &b)
{
    QByteArray fixed = a.fixed;
    // With a new salt of 16 bytes, "saltlen=0" becomes "saltlen=16", so the text can be compared
    // with b's directly.
    fixed.replace("saltlen=0", "saltlen=" + QByteArray::number(b.salt.size()));
    // PBMAC1's MacData salt that repeated the empty PBKDF2 salt repeats the new one.
    if (fixed.endsWith(" macsalt=") && b.fixed.endsWith(" macsalt=" + b.salt.toHex()))
        fixed += b.salt.toHex();
    return fixed;
}

QString schemeDifference(const char *what, const SchemeInfo &a, const SchemeInfo &b)
{
    const bool renewed = renewedEmptySalt(a, b);
    // fixed is compared before the random parts, so a changed scheme is reported as such and not
    // as a wrong salt length.
    if ((renewed ? fixedAfterRenewal(a, b) : a.fixed) != b.fixed)
        return QStringLiteral("%1 scheme changed: %2 -> %3")
            .arg(what, QString::fromLatin1(a.fixed), QString::fromLatin1(b.fixed));
    // A renewed empty salt is excused from the length test, since it has to grow; the IV never is.
    if ((!renewed && a.salt.size() != b.salt.size()) || a.iv.size() != b.iv.size())
        return QStringLiteral("%1 salt or IV length changed").arg(what);
    if (repeated(a.salt, b.salt))
        return QStringLiteral("%1 salt not renewed").arg(what);
    if (repeated(a.iv, b.iv))
        return QStringLiteral("%1 IV not renewed").arg(what);
    return QString();
}

QString bagsDifference(const QList<BagInfo> &a, const QList<BagInfo> &b)
{
    // Bags are matched by position, so the counts must agree before b is indexed, and a reordering
    // shows up as a difference.
    if (a.size() != b.size())
        return QStringLiteral("bag count %1 -> %2").arg(a.size()).arg(b.size());
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].nid != b[i].nid || a[i].valueType != b[i].valueType)
            return QStringLiteral("bag %1 type changed").arg(i);
        if (a[i].attributes != b[i].attributes)
            return QStringLiteral("bag %1 attributes changed").arg(i);
        if (a[i].content != b[i].content)
            return QStringLiteral("bag %1 content changed").arg(i);
        if (a[i].encrypted != b[i].encrypted)
            return QStringLiteral("bag %1 protection changed").arg(i);
        // Both sides agree on encrypted by now, so testing a alone is enough.
        if (a[i].encrypted) {
            const QString scheme = schemeDifference("bag", a[i].scheme, b[i].scheme);
            if (!scheme.isEmpty())
                return scheme;
        }
        // Recursion ends at a bag whose nested lists are both empty. Each level adds its own
        // prefix, as in "in bag 0: bag 2 type changed", counting from 0.
        const QString nested = bagsDifference(a[i].nested, b[i].nested);
        if (!nested.isEmpty())
            return QStringLiteral("in bag %1: %2").arg(i).arg(nested);
    }
    return QString();
}

} // namespace

QString changeDifference(const P12Info &a, const P12Info &b)
{
    if (a.hasMac != b.hasMac)
        return QStringLiteral("MAC presence changed");
    // Without a MAC on either side there is no scheme to compare.
    if (a.hasMac) {
        const QString mac = schemeDifference("MAC", a.mac, b.mac);
        if (!mac.isEmpty())
            return mac;
    }
    if (a.safes.size() != b.safes.size())
        return QStringLiteral("safe count %1 -> %2").arg(a.safes.size()).arg(b.safes.size());
    for (int i = 0; i < a.safes.size(); ++i) {
        if (a.safes[i].encrypted != b.safes[i].encrypted)
            return QStringLiteral("safe %1 layout changed").arg(i);
        // A plain safe has no scheme of its own; its bags are still compared below.
        if (a.safes[i].encrypted) {
            const QString scheme = schemeDifference("safe", a.safes[i].scheme, b.safes[i].scheme);
            if (!scheme.isEmpty())
                return scheme;
        }
        const QString bags = bagsDifference(a.safes[i].bags, b.safes[i].bags);
        if (!bags.isEmpty())
            return QStringLiteral("in safe %1: %2").arg(i).arg(bags);
    }
    return QString();
}

QString changeProblem(const P12Info &before, const QByteArray &changed, const PeerPassword &password)
{
    // password must be the one the file was changed to, as the old one is needed only for before.
    const P12Info after = inspectPkcs12(changed, password);
    // Checked first, because comparing a file that did not open would report misleading
    // differences.
    const QString failure = openFailure(after);
    if (!failure.isEmpty())
        return QStringLiteral("the changed file does not open: %1").arg(failure);
    return changeDifference(before, after);
}
