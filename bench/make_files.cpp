// Writes the benchmark's key-store files: orvek-bench-files DIR [KIND...]
#include "fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

#include <cstdio>

// Without kinds on the command line it makes all the standard ones. Kinds are handled in order and
// the first problem ends the run, leaving the files written before it: exit code 2 for bad usage
// or an unknown kind, 1 when making or writing fails.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty()) {
        std::fputs("usage: orvek-bench-files DIR [typical|legacy|pbes2-600k|certs-1000|tiny...]\n",
                   stderr);
        return 2;
    }
    const QDir dir(arguments.takeFirst());
    if (arguments.isEmpty()) {
        for (const benchfiles::FileKind &kind : benchfiles::standardKinds())
            arguments << QLatin1String(kind.name);
    }
    for (const QString &name : arguments) {
        const benchfiles::FileKind *kind = benchfiles::findKind(name);
        if (!kind) {
            std::fprintf(stderr, "unknown kind: %s\n", qPrintable(name));
            return 2;
        }
        QString error;
        const QByteArray der = benchfiles::makeFile(*kind, error);
        QSaveFile file(dir.filePath(name + QLatin1String(".p12")));
        // QSaveFile replaces the target only on commit, so a failure before that leaves an
        // existing file as it was.
        if (der.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(der) != der.size()
            || !file.commit()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(name),
                         qPrintable(error.isEmpty() ? file.errorString() : error));
            return 1;
        }
    }
    return 0;
}
