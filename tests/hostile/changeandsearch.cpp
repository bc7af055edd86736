// Changes one file's password, then searches every writable byte of its own
// memory, freed heap included, for what the parent names:
//   orvek-change-and-search [--without-wiping] PATH
// Standard input: the current password and the new one, a line each (UTF-8).
// The child answers "changed" (or "failed SENTENCE"), then reads one needle a
// line, "NAME MASK MASKED" in hex (MASKED = needle XOR MASK), up to an empty
// line, and answers "found NAME" for each needle it holds anywhere, then
// "searched BYTES SKIPPED". It plants a canary of its own, freed through
// OpenSSL just before the search, and searches for it as "canary".
// A needle is never whole in this process but where the change left it: the
// parent sends it masked, and the passwords arrive through a pipe read a byte
// at a time into a buffer that is wiped.
#include "keymantle/secretprotection.h"
#include "keymantle/sslcrypto.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QVector>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Needle {
    QByteArray name;
    QByteArray mask;
    QByteArray masked;
    bool found = false;
};

bool readLine(char *buffer, std::size_t capacity, std::size_t &length)
{
    length = 0;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n')
            return true;
        if (length + 1 >= capacity)
            return false;
        buffer[length++] = c;
    }
    return false;
}

QString readPassword()
{
    char line[512];
    std::size_t length = 0;
    const bool read = readLine(line, sizeof line, length);
    const QString password = read ? QString::fromUtf8(line, int(length)) : QString();
    OPENSSL_cleanse(line, sizeof line);
    return password;
}

void wipe(QString &text)
{
    text.fill(QChar(0));
    text.clear();
}

QVector<Needle> readNeedles()
{
    QVector<Needle> needles;
    char line[8192];
    std::size_t length = 0;
    while (readLine(line, sizeof line, length) && length > 0) {
        const QList<QByteArray> fields = QByteArray(line, int(length)).split(' ');
        if (fields.size() != 3)
            continue;
        Needle needle{fields.at(0), QByteArray::fromHex(fields.at(1)), QByteArray::fromHex(fields.at(2))};
        if (needle.mask.size() == needle.masked.size() && needle.mask.size() >= 8)
            needles.append(needle);
    }
    return needles;
}

// Freed through OpenSSL, as its own buffers are; past the first bytes, where
// the heap keeps its own links.
constexpr int kCanaryOffset = 64;
constexpr int kCanarySize = 32;

Needle plantCanary()
{
    Needle canary{"canary", QByteArray(kCanarySize, '\0'), QByteArray(kCanarySize, '\0')};
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(canary.mask.data()), kCanarySize / 4);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(canary.masked.data()), kCanarySize / 4);
    auto *block = static_cast<unsigned char *>(OPENSSL_malloc(200));
    for (int i = 0; i < kCanarySize; ++i)
        block[kCanaryOffset + i] = static_cast<unsigned char>(canary.mask.at(i) ^ canary.masked.at(i));
    OPENSSL_free(block);
    return canary;
}

bool holds(const unsigned char *bytes, std::size_t size, const Needle &needle)
{
    const std::size_t length = std::size_t(needle.masked.size());
    unsigned char prefix[4];
    for (int i = 0; i < 4; ++i)
        prefix[i] = static_cast<unsigned char>(needle.mask.at(i) ^ needle.masked.at(i));
    for (const unsigned char *at = bytes, *end = bytes + size; at + length <= end; ++at) {
        at = static_cast<const unsigned char *>(memmem(at, std::size_t(end - at), prefix, sizeof prefix));
        if (!at || at + length > end)
            return false;
        std::size_t same = 4;
        while (same < length && (at[same] ^ static_cast<unsigned char>(needle.mask.at(int(same))))
                   == static_cast<unsigned char>(needle.masked.at(int(same))))
            ++same;
        if (same == length)
            return true;
    }
    return false;
}

// Larger ones are a sanitizer's shadow, reserved and not data; the parent
// accepts skipped bytes only in a sanitizer build.
constexpr unsigned long long kLargestSearched = 1ull << 30;

struct Totals {
    unsigned long long searched = 0;
    unsigned long long skipped = 0;
};

// Nothing here allocates once the canary is planted: the maps are read into
// a fixed buffer, the memory through an anonymous mapping left out of the search.
Totals search(QVector<Needle> &needles)
{
    static char maps[1 << 20];
    Totals totals;
    const int mapsFile = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::size_t mapsLength = 0;
    for (ssize_t n; mapsFile >= 0 && mapsLength + 1 < sizeof maps
                    && (n = ::read(mapsFile, maps + mapsLength, sizeof maps - 1 - mapsLength)) > 0;)
        mapsLength += std::size_t(n);
    maps[mapsLength] = '\0';
    constexpr std::size_t chunk = 1 << 20;
    constexpr std::size_t overlap = 4096;
    void *mapped = mmap(nullptr, chunk + overlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapsFile < 0 || memory < 0 || mapped == MAP_FAILED) {
        std::fprintf(stderr, "cannot read this process's memory\n");
        std::exit(3);
    }
    auto *buffer = static_cast<unsigned char *>(mapped);
    const auto own = reinterpret_cast<unsigned long long>(mapped);
    for (char *line = maps; *line;) {
        char *next = std::strchr(line, '\n');
        if (next)
            *next = '\0';
        unsigned long long from = 0;
        unsigned long long to = 0;
        char permissions[5] = {};
        const bool parsed = std::sscanf(line, "%llx-%llx %4s", &from, &to, permissions) == 3;
        line = next ? next + 1 : line + std::strlen(line);
        if (!parsed || permissions[0] != 'r' || permissions[1] != 'w' || from == own)
            continue;
        if (to - from > kLargestSearched) {
            totals.skipped += to - from;
            continue;
        }
        // Each read starts `overlap` bytes back, so that no needle is cut in two.
        for (unsigned long long at = from; at < to;) {
            const unsigned long long start = at == from ? from : at - overlap;
            const std::size_t want = std::size_t(std::min<unsigned long long>(to - start, chunk + overlap));
            const ssize_t got = ::pread(memory, buffer, want, off_t(start));
            if (got <= 0) {
                totals.skipped += to - at;
                break;
            }
            for (Needle &needle : needles)
                needle.found = needle.found || holds(buffer, std::size_t(got), needle);
            totals.searched += start + std::size_t(got) - at;
            at = start + std::size_t(got);
        }
    }
    munmap(mapped, chunk + overlap);
    ::close(memory);
    ::close(mapsFile);
    return totals;
}

} // namespace

int main(int argc, char **argv)
{
    const bool wiping = !(argc == 3 && std::strcmp(argv[1], "--without-wiping") == 0);
    if (argc != (wiping ? 2 : 3)) {
        std::fputs("usage: orvek-change-and-search [--without-wiping] PATH\n", stderr);
        return 2;
    }
    if (wiping && !keymantle::installWipingAllocator()) {
        std::fputs("OpenSSL had allocated before main\n", stderr);
        return 3;
    }
    const QString path = QString::fromLocal8Bit(argv[argc - 1]);
    QString currentPassword = readPassword();
    QString newPassword = readPassword();
    {
        keymantle::SslCrypto crypto;
        QString error;
        if (crypto.changePassword(path, currentPassword, newPassword, error))
            std::printf("changed\n");
        else
            std::printf("failed %s\n", qUtf8Printable(error));
        std::fflush(stdout);
    }
    wipe(currentPassword);
    wipe(newPassword);

    QVector<Needle> needles = readNeedles();
    needles.reserve(needles.size() + 1);
    needles.append(plantCanary());
    const Totals totals = search(needles);
    for (const Needle &needle : needles) {
        if (needle.found)
            std::printf("found %s\n", needle.name.constData());
    }
    std::printf("searched %llu %llu\n", totals.searched, totals.skipped);
    return 0;
}
