/*
 * Gathers borrowed pointers to the encrypted elements of a model, which keeps owning them. One
 * walk stops at encrypted elements and so finds what can be decrypted next; the other also enters
 * the contents of elements already opened and lists those inside first.
 */
#include "pkcs12model.h"

namespace keymantle {

// Appends to out without clearing it, and passes through unencrypted nested safes but not into an
// element's own contents.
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
    std::vector<EncryptedElement *> direct;
    collectElements(contents, direct);
    for (EncryptedElement *element : direct)
        appendInnermostFirst(element, out);
}

void appendInnermostFirst(EncryptedElement *element, std::vector<EncryptedElement *> &out)
{
    if (element->contents)
        appendContents(*element->contents, out);
    // Coming after its contents, an element A that holds B and C gives B, C, A.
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

} // namespace keymantle
