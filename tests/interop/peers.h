#ifndef INTEROP_PEERS_H
#define INTEROP_PEERS_H

#include <QString>
#include <QStringList>

// The independent PKCS#12 implementations the key stores come from.
enum class Peer { OpenSsl, Keytool, Certtool, Nss };

QString peerName(Peer peer);
QList<Peer> allPeers();

// What one peer made of a file: whether it opened with the password and, if so,
// its normalised account of the contents (keys, certificates, attributes and
// protection, with salts, IVs and ciphertext left out as they change on every write).
struct PeerView
{
    bool opened = false;
    QString contents;
    QString diagnostics;
};

// Runs the peers' own command-line tools on a file. Passwords reach them through
// the environment or through files inside scratchDir, never on the command line.
class PeerTools
{
public:
    PeerTools(const QString &scratchDir, const QString &keyDumpJar);

    PeerView read(Peer peer, const QString &p12, const QString &password);
    // True when the peer gets nothing out of the file with the password. Java's
    // reader is asked key by key, past the MAC, so that a key left under the
    // password is found even when the MAC has moved on; detail names what opened.
    bool refuses(Peer peer, const QString &p12, const QString &password, QString *detail);

private:
    struct Run
    {
        bool ok = false;
        QString out;
        QString err;
    };

    Run run(const QString &program, const QStringList &args, const QString &password = QString());
    QString writeSecretFile(const QByteArray &content);
    QString freshPath(const QString &stem);

    PeerView readWithOpenssl(const QString &p12, const QString &password);
    PeerView readWithKeytool(const QString &p12, const QString &password);
    Run runKeyDump(const QStringList &args, const QString &password);
    PeerView readWithCerttool(const QString &p12, const QString &password);
    PeerView readWithNss(const QString &p12, const QString &password);

    QString m_scratchDir;
    QString m_keyDumpJar;
    int m_counter = 0;
};

#endif
