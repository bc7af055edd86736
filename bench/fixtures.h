#ifndef ORVEK_BENCH_FIXTURES_H
#define ORVEK_BENCH_FIXTURES_H

#include <QByteArray>
#include <QString>

#include <vector>

// Key-store files that the benchmarks write for themselves.
namespace benchfiles {

// Fixed passwords of the generated files; they protect nothing.
inline constexpr const char *firstPassword = "Bench-clave-1";
inline constexpr const char *secondPassword = "Bench-clave-2";

struct FileKind
{
    const char *name;   // also the file's base name
    const char *summary;
    bool legacy;        // needs OpenSSL's legacy provider and `openssl pkcs12 -legacy`
    int iterations;     // of every derivation in the file, MAC included
    int extraCertificates;
};

// typical, legacy, pbes2-600k, certs-1000; tiny (one iteration) on request.
const std::vector<FileKind> &standardKinds();
const FileKind *findKind(const QString &name);

// DER of a new PKCS#12 file of that kind under firstPassword; empty on failure.
QByteArray makeFile(const FileKind &kind, QString &error);

} // namespace benchfiles

#endif
