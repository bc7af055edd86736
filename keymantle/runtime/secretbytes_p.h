#ifndef KEYMANTLE_SECRETBYTES_P_H
#define KEYMANTLE_SECRETBYTES_P_H

#include <cstddef>
#include <memory>

#include <QByteArray>

namespace keymantle {

// A byte buffer that wipes its contents whenever memory is released, for
// passwords, derived keys and decrypted data.
class SecretBytes
{
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    SecretBytes(const unsigned char *data, std::size_t size);
    explicit SecretBytes(const QByteArray &bytes);
    SecretBytes(const SecretBytes &other);
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(const SecretBytes &other);
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    ~SecretBytes();

    unsigned char *data() { return m_data.get(); }
    const unsigned char *data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    void append(const unsigned char *bytes, std::size_t count);
    void append(const SecretBytes &other) { append(other.data(), other.size()); }
    void appendByte(unsigned char byte) { append(&byte, 1); }
    // Room for `capacity` bytes, so that appending up to it moves nothing.
    void reserve(std::size_t capacity);
    // Shrinks without reallocating; the dropped tail is wiped.
    void truncate(std::size_t size);
    void clear();

    // Only for data that is not secret (ciphertexts, public structures).
    QByteArray toByteArray() const;

    bool operator==(const SecretBytes &other) const;
    bool operator!=(const SecretBytes &other) const { return !(*this == other); }

private:
    std::unique_ptr<unsigned char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace keymantle

#endif
