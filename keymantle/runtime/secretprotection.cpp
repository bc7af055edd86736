#include "keymantle/secretprotection.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace keymantle {

namespace {

// Each block starts with its size, padded so that what OpenSSL gets keeps
// malloc's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(std::size_t), "the size must fit before the block");

unsigned char *blockOf(void *memory) { return static_cast<unsigned char *>(memory) - kHeader; }

std::size_t sizeOf(void *memory)
{
    std::size_t size = 0;
    std::memcpy(&size, blockOf(memory), sizeof size);
    return size;
}

// As OpenSSL's own: nothing for zero bytes.
void *wipingMalloc(std::size_t size, const char *, int)
{
    if (size == 0 || size > SIZE_MAX - kHeader)
        return nullptr;
    auto *block = static_cast<unsigned char *>(std::malloc(kHeader + size));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
}

void wipingFree(void *memory, const char *, int)
{
    if (!memory)
        return;
    unsigned char *block = blockOf(memory);
    OPENSSL_cleanse(block, kHeader + sizeOf(memory));
    std::free(block);
}

// Never realloc(): it may move the bytes and leave the old block unwiped.
void *wipingRealloc(void *memory, std::size_t size, const char *file, int line)
{
    if (!memory)
        return wipingMalloc(size, file, line);
    if (size == 0) {
        wipingFree(memory, file, line);
        return nullptr;
    }
    void *moved = wipingMalloc(size, file, line);
    if (!moved)
        return nullptr;
    const std::size_t kept = sizeOf(memory);
    std::memcpy(moved, memory, kept < size ? kept : size);
    wipingFree(memory, file, line);
    return moved;
}

} // namespace

bool installWipingAllocator()
{
    return CRYPTO_set_mem_functions(wipingMalloc, wipingRealloc, wipingFree) == 1;
}

bool disableCrashDumps()
{
#if defined(__linux__)
    // Not dumpable covers a core_pattern that pipes to a collector, which
    // ignores RLIMIT_CORE; the limit covers the file written in place.
    const struct rlimit none = {0, 0};
    const bool noCoreFile = setrlimit(RLIMIT_CORE, &none) == 0;
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && noCoreFile;
#elif defined(_WIN32)
    // With this mode a crash does not invoke Windows Error Reporting at all,
    // so neither its report's dump nor a LocalDumps dump that IT configured
    // is written. WerSetFlags(WER_FAULT_REPORTING_NO_UI) would only hide the
    // dialog and still collect the dump; WerAddExcludedApplication writes the
    // registry, which would outlive the program.
    const UINT mode = SetErrorMode(0);
    SetErrorMode(mode | SEM_NOGPFAULTERRORBOX);
    return true;
#else
    return false;
#endif
}

} // namespace keymantle
