/*
 * Walks the tree of a PKCS#12 model to gather its encrypted elements, and compares two such trees.
 * The gathered pointers stay owned by the model and are valid only as long as it keeps those
 * elements. The comparison descends from entries through bags and elements into opened safes, and
 * ends at the first difference. It works on plaintexts and parsed contents, so both models must
 * have been opened to the bottom before.
 */
#include <keymantle/private/pkcs12model_p.h>

#include <cstring>

namespace keymantle {

// Does not enter an element's own `contents`, even when already read. `out` is appended to, not
// cleared, so that one list can gather several safes.
void collectElements(SafeContentsModel &contents, std::vector<EncryptedElement *> &out)
{
    for (SafeBagModel &bag : contents.bags) {
        if (bag.element)
            out.push_back(bag.element.get());
        if (bag.nested)
            collectElements(*bag.nested, out);
    }
}

std::vector<EncryptedElement *> reachableElements(Pkcs12Model &model)
{
    std::vector<EncryptedElement *> elements;
    for (AuthSafeEntry &entry : model.entries) {
        // An encrypted entry keeps what it holds in element->contents, so its own `contents` is
        // passed over.
        if (entry.element)
            elements.push_back(entry.element.get());
        else
            collectElements(entry.contents, elements);
    }
    return elements;
}

namespace {

void appendInnermostFirst(EncryptedElement *element, std::vector<EncryptedElement *> &out);

void appendContents(SafeContentsModel &contents, std::vector<EncryptedElement *> &out)
{
    // A separate list, so that each element's inner elements can go in before it; collecting
    // straight into `out` would put the containers first.
    std::vector<EncryptedElement *> direct;
    collectElements(contents, direct);
    for (EncryptedElement *element : direct)
        appendInnermostFirst(element, out);
}

void appendInnermostFirst(EncryptedElement *element, std::vector<EncryptedElement *> &out)
{
    // Null for a key or a safe not read yet, which is then added alone. A safe holding two
    // shrouded keys gives key, key, safe.
    if (element->contents)
        appendContents(*element->contents, out);
    out.push_back(element);
}

} // namespace

std::vector<EncryptedElement *> allElementsInnermostFirst(Pkcs12Model &model)
{
    std::vector<EncryptedElement *> elements;
    for (AuthSafeEntry &entry : model.entries) {
        if (entry.element)
            appendInnermostFirst(entry.element.get(), elements);
        else
            appendContents(entry.contents, elements);
    }
    return elements;
}

namespace {

// Both sides are this change's own buffers, and no one can time the
// comparison: plain memcmp, many times faster than the constant-time one.
bool sameBytes(const unsigned char *a, std::size_t aSize, const unsigned char *b, std::size_t bSize)
{
    // The size is tested first because memcmp must not get a null pointer even for zero bytes, and
    // `run` is null by default.
    return aSize == bSize && (aSize == 0 || std::memcmp(a, b, aSize) == 0);
}

bool sameSafe(const SafeContentsModel &a, const SafeContentsModel &b);

bool sameElement(const EncryptedElement *a, const EncryptedElement *b)
{
    // At least one side is null here, so this is true only when both are.
    if (!a || !b)
        return a == b;
    // An element left unopened on either side counts as different, since there is no plaintext to
    // compare.
    if (a->holds != b->holds || !a->opened || !b->opened || a->trailingZeros != b->trailingZeros
        || !a->scheme.sameExceptRandomness(b->scheme))
        return false;
    // Key plaintexts are compared byte by byte, but safes by their parsed contents: a shrouded key
    // inside carries its own salt and ciphertext, so the bytes of two matching safes can differ.
    if (a->holds == EncryptedElement::Holds::PrivateKeyInfo)
        return a->plaintext == b->plaintext;
    return a->contents && b->contents && sameSafe(*a->contents, *b->contents);
}

bool sameBag(const SafeBagModel &a, const SafeBagModel &b)
{
    // Attributes are compared in order, so the same two swapped count as a difference.
    if (a.kind != b.kind || a.bagId != b.bagId || a.hasAttributes != b.hasAttributes
        || a.attributes != b.attributes || a.secretTypeId != b.secretTypeId
        || a.secretValueWrapped != b.secretValueWrapped)
        return false;
    switch (a.kind) {
    case SafeBagModel::Kind::Opaque:
        return a.runCount == b.runCount && sameBytes(a.run, a.runSize, b.run, b.runSize);
    case SafeBagModel::Kind::ShroudedKey:
    case SafeBagModel::Kind::ShroudedSecret:
        return sameElement(a.element.get(), b.element.get());
    case SafeBagModel::Kind::NestedContents:
        // Two missing nested safes do not match, unlike two missing elements above.
        return a.nested && b.nested && sameSafe(*a.nested, *b.nested);
    }
    return false;
}

bool sameSafe(const SafeContentsModel &a, const SafeContentsModel &b)
{
    if (a.bags.size() != b.bags.size())
        return false;
    for (std::size_t i = 0; i < a.bags.size(); ++i) {
        if (!sameBag(a.bags[i], b.bags[i]))
            return false;
    }
    return true;
}

} // namespace

bool sameContents(const Pkcs12Model &original, const Pkcs12Model &rewritten)
{
    if (original.version != rewritten.version || original.trailingZeros != rewritten.trailingZeros
        || original.entries.size() != rewritten.entries.size()
        || original.mac.has_value() != rewritten.mac.has_value())
        return false;
    // Both sides are known to agree on having a MAC, so the rewritten one can be dereferenced.
    if (original.mac && !original.mac->sameExceptRandomness(*rewritten.mac))
        return false;
    for (std::size_t i = 0; i < original.entries.size(); ++i) {
        const AuthSafeEntry &a = original.entries[i];
        const AuthSafeEntry &b = rewritten.entries[i];
        if (a.encryptedDataVersion != b.encryptedDataVersion || !sameElement(a.element.get(), b.element.get()))
            return false;
        // For a plain entry both elements are null by now, as sameElement() rejects null against
        // set, and the safes are compared directly.
        if (!a.element && !sameSafe(a.contents, b.contents))
            return false;
    }
    return true;
}

} // namespace keymantle
