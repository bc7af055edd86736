/*
 * Holds bytes in one owned array and overwrites that array before letting it go. Growth,
 * assignment and destruction go through reserve() and clear(), which wipe the whole capacity, not
 * just the used part. m_size stays within m_capacity, and m_data is null exactly when m_capacity
 * is 0.
 */
#include <keymantle/private/secretbytes_p.h>

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace keymantle {

SecretBytes::SecretBytes(std::size_t size)
{
    // reserve() leaves new memory uninitialised, hence the zeroing that follows.
    reserve(size);
    if (size > 0)
        std::memset(m_data.get(), 0, size);
    m_size = size;
}

SecretBytes::SecretBytes(const unsigned char *data, std::size_t size)
{
    append(data, size);
}

SecretBytes::SecretBytes(const QByteArray &bytes)
{
    append(reinterpret_cast<const unsigned char *>(bytes.constData()), std::size_t(bytes.size()));
}

SecretBytes::SecretBytes(const SecretBytes &other)
{
    append(other.data(), other.size());
}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : m_data(std::move(other.m_data)), m_size(other.m_size), m_capacity(other.m_capacity)
{
    // Moving empties only the pointer; a capacity left behind would let append() write through
    // null.
    other.m_size = 0;
    other.m_capacity = 0;
}

SecretBytes &SecretBytes::operator=(const SecretBytes &other)
{
    // Without this check clear() would wipe the source before it is copied.
    if (this != &other) {
        clear();
        append(other.data(), other.size());
    }
    return *this;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        clear();
        m_data = std::move(other.m_data);
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        other.m_size = 0;
        other.m_capacity = 0;
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    clear();
}

void SecretBytes::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    // Allocated before the old block is touched, so a throwing new leaves the contents as they
    // were.
    std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
    if (m_size > 0)
        std::memcpy(grown.get(), m_data.get(), m_size);
    if (m_data)
        OPENSSL_cleanse(m_data.get(), m_capacity);
    m_data = std::move(grown);
    m_capacity = capacity;
}

void SecretBytes::append(const unsigned char *bytes, std::size_t count)
{
    if (count == 0)
        return;
    // Doubling keeps repeated appends cheap: a full 16-byte buffer given one more byte grows to
    // max(17, 32) = 32.
    if (m_size + count > m_capacity)
        reserve(std::max(m_size + count, m_capacity * 2));
    std::memcpy(m_data.get() + m_size, bytes, count);
    m_size += count;
}

void SecretBytes::truncate(std::size_t size)
{
    if (size >= m_size)
        return;
    OPENSSL_cleanse(m_data.get() + size, m_size - size);
    m_size = size;
}

void SecretBytes::clear()
{
    if (m_data)
        OPENSSL_cleanse(m_data.get(), m_capacity);
    m_data.reset();
    m_size = 0;
    m_capacity = 0;
}

QByteArray SecretBytes::toByteArray() const
{
    return QByteArray(reinterpret_cast<const char *>(data()), int(m_size));
}

bool SecretBytes::operator==(const SecretBytes &other) const
{
    // Lengths are compared openly; for equal lengths, the time CRYPTO_memcmp takes does not depend
    // on where the bytes differ.
    return m_size == other.m_size && (m_size == 0 || CRYPTO_memcmp(data(), other.data(), m_size) == 0);
}

} // namespace keymantle
