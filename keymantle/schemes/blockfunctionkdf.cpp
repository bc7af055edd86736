// OpenSSL 3 reaches a hash's block function only through its low-level digest
// API, deprecated there: EVP cannot restart a digest from a saved state
// without allocating a copy of it, which a loop of a million HMACs cannot
// afford (and which makes parallel derivations fight over the heap). This file
// alone uses that API; the hashing itself stays OpenSSL's.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <keymantle/private/blockfunctionkdf_p.h>

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <keymantle/private/secretbytes_p.h>

namespace keymantle {

namespace {

constexpr std::size_t kLargestDigest = SHA512_DIGEST_LENGTH;

template <class Word>
void storeBigEndian(const Word *words, std::size_t size, unsigned char *out)
{
    // Whole words first, then the leading bytes of one more word when the digest is truncated
    // inside it. SHA-512/224 stores 28 bytes: three 8-byte words, then the top 4 bytes of the
    // fourth with shifts 56, 48, 40 and 32.
    std::size_t i = 0;
    for (; i + sizeof(Word) <= size; i += sizeof(Word)) {
        const Word word = words[i / sizeof(Word)];
        for (std::size_t byte = 0; byte < sizeof(Word); ++byte)
            out[i + byte] = static_cast<unsigned char>(word >> (8 * (sizeof(Word) - 1 - byte)));
    }
    for (; i < size; ++i)
        out[i] = static_cast<unsigned char>(words[i / sizeof(Word)] >> (8 * (sizeof(Word) - 1 - i % sizeof(Word))));
}

template <class Word>
void loadBigEndian(const unsigned char *in, std::size_t count, Word *words)
{
    for (std::size_t word = 0; word < count; ++word) {
        Word value = 0;
        for (std::size_t byte = 0; byte < sizeof(Word); ++byte)
            value = static_cast<Word>(value << 8) | in[sizeof(Word) * word + byte];
        words[word] = value;
    }
}

// OpenSSL's functions for one hash, and the shape of its state.
template <class Ctx, class WordType, std::size_t Block, std::size_t Words,
          int (*Update)(Ctx *, const void *, std::size_t), int (*Final)(unsigned char *, Ctx *),
          void (*Transform)(Ctx *, const unsigned char *)>
struct HashFamily {
    using Context = Ctx;
    using Word = WordType;
    static constexpr std::size_t kBlock = Block;
    // Words of chaining state, not of output: SHA-224 gives out 7 words but carries 8 from block
    // to block.
    static constexpr std::size_t kWords = Words;
    static void update(Context &c, const unsigned char *data, std::size_t size) { Update(&c, data, size); }
    static void final(unsigned char *out, Context &c) { Final(out, &c); }
    static void transform(Context &c, const unsigned char *block) { Transform(&c, block); }
};

struct Sha1Family : HashFamily<SHA_CTX, SHA_LONG, SHA_CBLOCK, 5, SHA1_Update, SHA1_Final, SHA1_Transform> {
    // Only the chaining words are set. The context's byte count and buffer stay stale, which
    // Transform does not look at but update and final would.
    static void load(Context &c, const Word *w)
    {
        c.h0 = w[0];
        c.h1 = w[1];
        c.h2 = w[2];
        c.h3 = w[3];
        c.h4 = w[4];
    }
    static void save(const Context &c, Word *w)
    {
        w[0] = c.h0;
        w[1] = c.h1;
        w[2] = c.h2;
        w[3] = c.h3;
        w[4] = c.h4;
    }
};

// SHA-256 and SHA-512 keep their chaining words in an array `h`.
template <class Ctx, class WordType, std::size_t Block, int (*Update)(Ctx *, const void *, std::size_t),
          int (*Final)(unsigned char *, Ctx *), void (*Transform)(Ctx *, const unsigned char *)>
struct Sha2Family : HashFamily<Ctx, WordType, Block, 8, Update, Final, Transform> {
    using Base = HashFamily<Ctx, WordType, Block, 8, Update, Final, Transform>;
    static void load(typename Base::Context &c, const WordType *w) { std::copy(w, w + Base::kWords, c.h); }
    static void save(const typename Base::Context &c, WordType *w) { std::copy(c.h, c.h + Base::kWords, w); }
};

using Sha256Family = Sha2Family<SHA256_CTX, SHA_LONG, SHA256_CBLOCK, SHA256_Update, SHA256_Final, SHA256_Transform>;
using Sha512Family
    = Sha2Family<SHA512_CTX, SHA_LONG64, SHA512_CBLOCK, SHA512_Update, SHA512_Final, SHA512_Transform>;

template <class Family>
struct Digest {
    // SHA-224 and SHA-256 run the same block function and differ only in starting value and output
    // size, so those two are run-time values beside the family type.
    void (*init)(typename Family::Context &);
    std::size_t size;
};

void initSha1(SHA_CTX &c) { SHA1_Init(&c); }
void initSha224(SHA256_CTX &c) { SHA224_Init(&c); }
void initSha256(SHA256_CTX &c) { SHA256_Init(&c); }
void initSha384(SHA512_CTX &c) { SHA384_Init(&c); }
void initSha512(SHA512_CTX &c) { SHA512_Init(&c); }

// FIPS 180-4 5.3.6: SHA-512/t starts from the SHA-512 of the name "SHA-512/t",
// computed from SHA-512's initial value with every byte XORed with a5.
void initSha512t(SHA512_CTX &c, const char *name, std::size_t size)
{
    SHA512_CTX generator;
    SHA512_Init(&generator);
    for (SHA_LONG64 &word : generator.h)
        word ^= 0xa5a5a5a5a5a5a5a5ULL;
    SHA512_Update(&generator, name, std::strlen(name));
    unsigned char start[SHA512_DIGEST_LENGTH];
    SHA512_Final(start, &generator);
    SHA512_Init(&c);
    loadBigEndian(start, 8, c.h);
    // SHA512_Init set the length to 64 bytes; SHA512_Final writes as many as md_len says, so it is
    // overridden after the init.
    c.md_len = static_cast<unsigned int>(size);
}

void initSha512_224(SHA512_CTX &c) { initSha512t(c, "SHA-512/224", SHA224_DIGEST_LENGTH); }
void initSha512_256(SHA512_CTX &c) { initSha512t(c, "SHA-512/256", SHA256_DIGEST_LENGTH); }

template <class Operation>
BlockDerivation forDigest(int nid, Operation &&operation)
{
    // Turns the run-time NID into a type: `operation` is a generic callable, instantiated per
    // family, so the choice is made once per derivation and the inner loops call the block
    // function directly.
    switch (nid) {
    case NID_sha1:
        return operation(Digest<Sha1Family>{initSha1, SHA_DIGEST_LENGTH});
    case NID_sha224:
        return operation(Digest<Sha256Family>{initSha224, SHA224_DIGEST_LENGTH});
    case NID_sha256:
        return operation(Digest<Sha256Family>{initSha256, SHA256_DIGEST_LENGTH});
    case NID_sha384:
        return operation(Digest<Sha512Family>{initSha384, SHA384_DIGEST_LENGTH});
    case NID_sha512:
        return operation(Digest<Sha512Family>{initSha512, SHA512_DIGEST_LENGTH});
    case NID_sha512_224:
        return operation(Digest<Sha512Family>{initSha512_224, SHA224_DIGEST_LENGTH});
    case NID_sha512_256:
        return operation(Digest<Sha512Family>{initSha512_256, SHA256_DIGEST_LENGTH});
    default:
        return BlockDerivation::Unsupported;
    }
}

// One block holding a message of `size` bytes that follows `before` bytes
// already hashed, with its padding (FIPS 180-4 5.1): each iteration rewrites
// the message only.
template <class Family>
void preparePaddedBlock(unsigned char *block, std::size_t size, std::size_t before)
{
    // The message, the 0x80 byte and the length must fit one block, which a digest-sized message
    // does for each hash here. For SHA-1 with 20 bytes after a 64-byte key block the length is 84
    // * 8 = 672 bits, so the block ends in 02 A0. SHA-512's length field is 16 bytes wide; its
    // upper half stays zero.
    std::memset(block, 0, Family::kBlock);
    block[size] = 0x80;
    const std::uint64_t bits = std::uint64_t(before + size) * 8;
    for (std::size_t byte = 0; byte < 8; ++byte)
        block[Family::kBlock - 1 - byte] = static_cast<unsigned char>(bits >> (8 * byte));
}

// Everything a derivation keeps while it runs, wiped when it ends.
template <class Family>
struct Scratch {
    using Word = typename Family::Word;
    typename Family::Context work;
    // For PBKDF2, `inner` and `outer` are the states after the padded key block, copied to start
    // each output block's first HMAC; the PKCS#12 derivation uses `inner` alone, as a freshly
    // initialised digest.
    typename Family::Context inner;
    typename Family::Context outer;
    Word innerStart[Family::kWords];
    Word outerStart[Family::kWords];
    Word words[Family::kWords];
    Word sum[Family::kWords];
    unsigned char pad[Family::kBlock];
    unsigned char innerMessage[Family::kBlock];
    unsigned char outerMessage[Family::kBlock];
    unsigned char digest[kLargestDigest];

    // A truncated digest fills less than is later loaded: SHA-224 writes 28 bytes and
    // loadBigEndian reads 32, so the rest must be defined.
    Scratch() { std::memset(digest, 0, sizeof digest); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { OPENSSL_cleanse(this, sizeof *this); }

    // The block function from a saved state over one padded block, into words.
    void compress(const Word *start, const unsigned char *block)
    {
        Family::load(work, start);
        Family::transform(work, block);
        Family::save(work, words);
    }
};

template <class Family>
BlockDerivation pbkdf2(const Digest<Family> &digest, const BlockKdfInput &input, unsigned char *out,
                       std::size_t length, StopCheck *stop)
{
    constexpr std::size_t block = Family::kBlock;
    const std::size_t size = digest.size;
    // PBKDF2 numbers its output blocks with 32 bits from 1, so more than 0xffffffff blocks cannot
    // be told apart. The subtraction relies on blockPbkdf2 having refused a length of zero.
    if ((length - 1) / size >= 0xffffffffu)
        return BlockDerivation::Unsupported;
    Scratch<Family> s;

    // RFC 2104: the key padded to one block, hashed first if longer.
    std::memset(s.pad, 0, block);
    if (input.passwordLength > block) {
        digest.init(s.work);
        Family::update(s.work, input.password, input.passwordLength);
        Family::final(s.digest, s.work);
        std::memcpy(s.pad, s.digest, size);
    } else if (input.passwordLength > 0) {
        std::memcpy(s.pad, input.password, input.passwordLength);
    }
    for (unsigned char &byte : s.pad)
        byte ^= 0x36;
    digest.init(s.inner);
    Family::update(s.inner, s.pad, block);
    // The pad still holds key ^ 0x36, so this one XOR cancels the inner constant and applies the
    // outer one.
    for (unsigned char &byte : s.pad)
        byte ^= 0x36 ^ 0x5c;
    digest.init(s.outer);
    Family::update(s.outer, s.pad, block);
    // Exactly one block has been hashed into each context, so nothing is left in its buffer and
    // the chaining words alone are the whole state.
    Family::save(s.inner, s.innerStart);
    Family::save(s.outer, s.outerStart);
    // Both messages follow the one key block, hence `before` is `block`: for SHA-256 the length is
    // (64 + 32) * 8 = 768 bits.
    preparePaddedBlock<Family>(s.innerMessage, size, block);
    preparePaddedBlock<Family>(s.outerMessage, size, block);

    std::uint32_t index = 1;
    for (std::size_t done = 0; done < length; done += size, ++index) {
        const unsigned char indexBytes[4] = {static_cast<unsigned char>(index >> 24),
                                             static_cast<unsigned char>(index >> 16),
                                             static_cast<unsigned char>(index >> 8),
                                             static_cast<unsigned char>(index)};
        // The first HMAC takes the salt and block number, whose length need not fit one padded
        // block, so it goes through update and final on a copy of the keyed state.
        s.work = s.inner;
        Family::update(s.work, input.salt, input.saltLength);
        Family::update(s.work, indexBytes, sizeof indexBytes);
        Family::final(s.digest, s.work);
        // Overwrites only the first `size` bytes, leaving the padding behind them ready for the
        // loop.
        std::memcpy(s.outerMessage, s.digest, size);
        s.work = s.outer;
        Family::update(s.work, s.outerMessage, size);
        Family::final(s.digest, s.work);
        std::memcpy(s.innerMessage, s.digest, size);
        // The digest buffer holds whole words, so a truncated digest's last one is read whole.
        loadBigEndian(s.digest, Family::kWords, s.sum);

        // The first HMAC counts as iteration 1, so a count of 1 skips the loop. With 2500
        // iterations the batches end at 1025, 2049 and 2500, and the stop check is asked three
        // times per output block, before each batch.
        for (std::uint64_t iteration = 1; iteration < input.iterations;) {
            if (stop && stop->stopNow())
                return BlockDerivation::Stopped;
            const std::uint64_t end = std::min(input.iterations, iteration + kIterationsPerStopCheck);
            for (; iteration < end; ++iteration) {
                // Inner hash of the previous HMAC, then outer hash of that; the result lands in
                // innerMessage as the next round's input.
                s.compress(s.innerStart, s.innerMessage);
                storeBigEndian(s.words, size, s.outerMessage);
                s.compress(s.outerStart, s.outerMessage);
                storeBigEndian(s.words, size, s.innerMessage);
                // All state words are XORed, even those a truncated digest drops; storeBigEndian
                // cuts the sum to `size` afterwards.
                for (std::size_t word = 0; word < Family::kWords; ++word)
                    s.sum[word] ^= s.words[word];
            }
        }
        storeBigEndian(s.sum, size, s.digest);
        std::memcpy(out + done, s.digest, std::min(size, length - done));
    }
    return BlockDerivation::Derived;
}

template <class Family>
BlockDerivation pkcs12Kdf(const Digest<Family> &digest, int purpose, const BlockKdfInput &input,
                          unsigned char *out, std::size_t length, StopCheck *stop)
{
    constexpr std::size_t v = Family::kBlock;
    const std::size_t u = digest.size;
    // Rounded up to whole blocks: 8 bytes of salt with v = 64 fill 64 bytes. An empty salt or
    // password gives 0, so its fill loop below does not run and there is no modulo by zero.
    const std::size_t saltPart = v * ((input.saltLength + v - 1) / v);
    const std::size_t passwordPart = v * ((input.passwordLength + v - 1) / v);
    // D || I of RFC 7292 B.2 steps 1 to 4.
    SecretBytes hashed(v + saltPart + passwordPart);
    unsigned char *const diversifier = hashed.data();
    unsigned char *const i = diversifier + v;
    std::memset(diversifier, purpose, v);
    for (std::size_t k = 0; k < saltPart; ++k)
        i[k] = input.salt[k % input.saltLength];
    for (std::size_t k = 0; k < passwordPart; ++k)
        i[saltPart + k] = input.password[k % input.passwordLength];

    Scratch<Family> s;
    digest.init(s.inner);
    Family::save(s.inner, s.innerStart);
    // Later rounds hash the bare digest with no key block before it, so `before` is 0 and the
    // start state is the hash's initial value.
    preparePaddedBlock<Family>(s.innerMessage, u, 0);
    for (std::size_t done = 0; done < length; done += u) {
        s.work = s.inner;
        Family::update(s.work, hashed.data(), hashed.size());
        Family::final(s.digest, s.work);
        std::memcpy(s.innerMessage, s.digest, u);
        for (std::uint64_t iteration = 1; iteration < input.iterations;) {
            if (stop && stop->stopNow())
                return BlockDerivation::Stopped;
            const std::uint64_t end = std::min(input.iterations, iteration + kIterationsPerStopCheck);
            for (; iteration < end; ++iteration) {
                s.compress(s.innerStart, s.innerMessage);
                storeBigEndian(s.words, u, s.innerMessage);
            }
        }
        std::memcpy(out + done, s.innerMessage, std::min(u, length - done));
        if (done + u >= length)
            break;
        // Step 6: each v-byte block of I becomes I_j + B + 1, B being A_i repeated.
        for (std::size_t k = 0; k < v; ++k)
            s.pad[k] = s.innerMessage[k % u];
        for (std::size_t j = 0; j < saltPart + passwordPart; j += v) {
            // Starting the carry at 1 supplies the + 1. The addition runs from the last byte to
            // the first, big-endian: FF + 01 + 1 = 0x101 stores 01 and carries 1. A carry out of
            // the first byte is dropped, so the sum is taken modulo 2^(8v).
            unsigned int carry = 1;
            for (std::size_t k = v; k-- > 0;) {
                carry += unsigned(i[j + k]) + s.pad[k];
                i[j + k] = static_cast<unsigned char>(carry);
                carry >>= 8;
            }
        }
    }
    return BlockDerivation::Derived;
}

BlockDerivation finished(BlockDerivation result, unsigned char *out, std::size_t length)
{
    // A stop can come after earlier output blocks were already copied to `out`, so the whole
    // length is wiped.
    if (result != BlockDerivation::Derived)
        OPENSSL_cleanse(out, length);
    return result;
}

} // namespace

BlockDerivation blockPbkdf2(int digestNid, const BlockKdfInput &input, unsigned char *out, std::size_t length,
                            StopCheck *stop)
{
    // Without this test a count of 0 would give the same output as 1, since the first HMAC is
    // computed outside the loop.
    if (length == 0 || input.iterations == 0)
        return BlockDerivation::Unsupported;
    return finished(forDigest(digestNid, [&](const auto &digest) { return pbkdf2(digest, input, out, length, stop); }),
                    out, length);
}

BlockDerivation blockPkcs12Kdf(int digestNid, int purpose, const BlockKdfInput &input, unsigned char *out,
                               std::size_t length, StopCheck *stop)
{
    if (length == 0 || input.iterations == 0)
        return BlockDerivation::Unsupported;
    return finished(forDigest(digestNid,
                              [&](const auto &digest) {
                                  return pkcs12Kdf(digest, purpose, input, out, length, stop);
                              }),
                    out, length);
}

} // namespace keymantle
