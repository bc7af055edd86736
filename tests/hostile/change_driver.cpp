// Changes one file's password through the public class, in a process of its
// own, so that tests can kill it, run it as another user or watch it.
// Usage: hostile_change_driver PATH CURRENT NEW
// Exit 0 on success, 1 on failure with the error text on standard output.

#include "keymantle/sslcrypto.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    keymantle::SslCrypto crypto;
    QString error;
    if (crypto.changePassword(args.at(1), args.at(2), args.at(3), error))
        return 0;
    QTextStream(stdout) << error << '\n';
    return 1;
}
