/*
 * Names an algorithm for display from OpenSSL's object table; an unregistered OID or a missing
 * long name falls through to text built from the dotted OID.
 */
#include <keymantle/private/algorithmnames_p.h>

#include <openssl/objects.h>

#include <keymantle/private/librarycontext_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

QString algorithmName(const ASN1_OBJECT *algorithm)
{
    const int nid = OBJ_obj2nid(algorithm);
    if (nid != NID_undef) {
        if (const char *longName = OBJ_nid2ln(nid))
            return QString::fromLatin1(longName);
    }
    return unnamedAlgorithm(dottedOid(algorithm));
}

} // namespace keymantle
