#include "peers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

namespace {

const char passwordVariable[] = "KEYSTORE_PASSWORD";
const int peerTimeoutMs = 120000;

QString withoutLines(const QString &text, const QRegularExpression &unwanted)
{
    QStringList kept;
    for (const QString &line : text.split('\n')) {
        if (!unwanted.match(line).hasMatch())
            kept << line;
    }
    return kept.join('\n');
}

// openssl dumps a secret bag's value, still encrypted, as one line of hex pairs.
QString normaliseOpenssl(const QString &text)
{
    static const QRegularExpression encryptedDump(QStringLiteral("^([0-9A-F]{2} )+$"));
    QStringList lines = text.split('\n');
    for (QString &line : lines) {
        if (encryptedDump.match(line).hasMatch())
            line = QStringLiteral("<encrypted secret bag value>");
    }
    return lines.join('\n');
}

// pk12util prints each salt and IV as indented hex lines under its heading.
QString normaliseNssListing(const QString &text)
{
    static const QRegularExpression hexLine(QStringLiteral("^\\s+[0-9a-f]{2}(:[0-9a-f]{2})*:?$"));
    static const QRegularExpression randomHeading(QStringLiteral("^\\s+(Salt|Args):$"));
    QStringList kept;
    bool inRandom = false;
    for (const QString &line : text.split('\n')) {
        if (inRandom && hexLine.match(line).hasMatch())
            continue;
        inRandom = randomHeading.match(line).hasMatch();
        kept << line;
    }
    return kept.join('\n');
}

QString encryptedKeyBlocks(const QString &text, QStringList *blocks)
{
    static const QRegularExpression block(
        QStringLiteral("-----BEGIN ENCRYPTED PRIVATE KEY-----\n[^-]*-----END ENCRYPTED PRIVATE KEY-----"));
    QString rest = text;
    auto it = block.globalMatch(text);
    while (it.hasNext()) {
        const QString found = it.next().captured(0);
        blocks->append(found);
        rest.replace(found, QStringLiteral("<encrypted private key>"));
    }
    return rest;
}

} // namespace

QString peerName(Peer peer)
{
    switch (peer) {
    case Peer::OpenSsl: return QStringLiteral("openssl");
    case Peer::Keytool: return QStringLiteral("keytool");
    case Peer::Certtool: return QStringLiteral("certtool");
    case Peer::Nss: return QStringLiteral("pk12util");
    }
    return QString();
}

QList<Peer> allPeers()
{
    return {Peer::OpenSsl, Peer::Keytool, Peer::Certtool, Peer::Nss};
}

PeerTools::PeerTools(const QString &scratchDir, const QString &keyDumpJar)
    : m_scratchDir(scratchDir), m_keyDumpJar(keyDumpJar)
{
}

PeerView PeerTools::read(Peer peer, const QString &p12, const QString &password)
{
    switch (peer) {
    case Peer::OpenSsl: return readWithOpenssl(p12, password);
    case Peer::Keytool: return readWithKeytool(p12, password);
    case Peer::Certtool: return readWithCerttool(p12, password);
    case Peer::Nss: return readWithNss(p12, password);
    }
    return PeerView();
}

bool PeerTools::refuses(Peer peer, const QString &p12, const QString &password, QString *detail)
{
    if (peer != Peer::Keytool) {
        const PeerView view = read(peer, p12, password);
        if (view.opened)
            *detail = QStringLiteral("it opens");
        return !view.opened;
    }
    const Run keys = runKeyDump({p12, "--keys-opening"}, password);
    if (!keys.ok) {
        *detail = QStringLiteral("Java cannot load it without a password: ") + keys.err.left(300);
        return false;
    }
    const QString opened = keys.out.trimmed();
    if (!opened.isEmpty())
        *detail = QStringLiteral("these keys open: ") + opened.split('\n').join(QStringLiteral(", "));
    return opened.isEmpty();
}

PeerTools::Run PeerTools::run(const QString &program, const QStringList &args, const QString &password)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("NSS_DEFAULT_DB_TYPE"), QStringLiteral("sql"));
    if (!password.isNull())
        env.insert(passwordVariable, password);
    process.setProcessEnvironment(env);
    // A tool that falls back to prompting must read end of file, not wait.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProgram(program);
    process.setArguments(args);
    process.start();
    Run result;
    if (!process.waitForFinished(peerTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.err = program + QStringLiteral(" did not finish: ") + process.errorString();
        return result;
    }
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return result;
}

QString PeerTools::freshPath(const QString &stem)
{
    return QDir(m_scratchDir).filePath(QStringLiteral("%1-%2").arg(stem).arg(++m_counter));
}

QString PeerTools::writeSecretFile(const QByteArray &content)
{
    const QString path = freshPath(QStringLiteral("secret"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(content);
    return path;
}

PeerView PeerTools::readWithOpenssl(const QString &p12, const QString &password)
{
    const Run dump = run(QStringLiteral("openssl"),
                         {"pkcs12", "-in", p12, "-legacy", "-info", "-nodes", "-passin",
                          QStringLiteral("env:") + passwordVariable},
                         password);
    PeerView view;
    view.opened = dump.ok;
    view.diagnostics = dump.err;
    // With -info the protection of every part goes to stderr, the contents to stdout.
    view.contents = normaliseOpenssl(dump.err + QStringLiteral("\n----\n") + dump.out);
    return view;
}

// Short runs dominated by PBKDF2 loops: straight to the optimising compiler.
static const QStringList quickJvm = {"-XX:+UseSerialGC", "-XX:-TieredCompilation"};

PeerTools::Run PeerTools::runKeyDump(const QStringList &args, const QString &password)
{
    return run(QStringLiteral("java"), quickJvm + QStringList{"-cp", m_keyDumpJar, "KeyDump"} + args, password);
}

PeerView PeerTools::readWithKeytool(const QString &p12, const QString &password)
{
    QStringList listArgs;
    for (const QString &option : quickJvm)
        listArgs << QStringLiteral("-J") + option;
    listArgs << "-list" << "-v" << "-storetype" << "PKCS12" << "-keystore" << p12
             << QStringLiteral("-storepass:env") << passwordVariable;
    const Run list = run(QStringLiteral("keytool"), listArgs, password);
    PeerView view;
    view.diagnostics = list.out + list.err;
    if (!list.ok)
        return view;
    // keytool's listing holds no key; Java's own reader decrypts them for KeyDump.
    const Run keys = runKeyDump({p12}, password);
    view.diagnostics += keys.err;
    view.opened = keys.ok;
    // Java stamps entries it reads from PKCS#12 with the time of reading.
    static const QRegularExpression readingTime(QStringLiteral("^Creation date: "));
    view.contents = withoutLines(list.out, readingTime) + QStringLiteral("\n----\n") + keys.out;
    return view;
}

PeerView PeerTools::readWithCerttool(const QString &p12, const QString &password)
{
    QByteArray escaped = password.toUtf8();
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    const QString templ = writeSecretFile("password = \"" + escaped + "\"\n");
    // certtool reads an empty password in a template as none given.
    const QStringList passwordArgs = password.isEmpty() ? QStringList{"--empty-password"}
                                                        : QStringList{"--template", templ};
    const Run info =
        run(QStringLiteral("certtool"), QStringList{"--p12-info", "--inder", "--infile", p12} + passwordArgs);
    PeerView view;
    view.diagnostics = info.err;
    if (!info.ok)
        return view;
    QStringList blocks;
    QString contents = encryptedKeyBlocks(info.out, &blocks);
    // --p12-info leaves shrouded keys encrypted; decrypt each with the same password.
    for (const QString &block : blocks) {
        const QString blockFile = freshPath(QStringLiteral("key"));
        QFile file(blockFile);
        if (!file.open(QIODevice::WriteOnly))
            return view;
        file.write(block.toLatin1());
        file.close();
        const Run key = run(QStringLiteral("certtool"),
                            QStringList{"--key-info", "--pkcs8", "--no-text", "--infile", blockFile} + passwordArgs);
        if (!key.ok) {
            view.diagnostics += key.err;
            return view;
        }
        contents += QStringLiteral("\n----\n") + key.out;
    }
    static const QRegularExpression salt(QStringLiteral("^\\s*Salt: "));
    view.opened = true;
    view.contents = withoutLines(contents, salt);
    return view;
}

PeerView PeerTools::readWithNss(const QString &p12, const QString &password)
{
    const QString db = QStringLiteral("sql:") + freshPath(QStringLiteral("nssdb"));
    QDir().mkpath(db.mid(4));
    const QString passwordFile = writeSecretFile(password.toUtf8() + '\n');
    const QString emptyFile = writeSecretFile("\n");
    PeerView view;
    const Run create = run(QStringLiteral("certutil"), {"-N", "-d", db, "--empty-password"});
    if (!create.ok) {
        view.diagnostics = create.err;
        return view;
    }
    const Run list = run(QStringLiteral("pk12util"), {"-l", p12, "-d", db, "-w", passwordFile, "-k", emptyFile});
    view.diagnostics = list.out + list.err;
    if (!list.ok)
        return view;
    // The listing leaves keys shrouded: importing them is what makes NSS decrypt them.
    const Run import = run(QStringLiteral("pk12util"), {"-i", p12, "-d", db, "-w", passwordFile, "-k", emptyFile});
    view.diagnostics += import.out + import.err;
    if (!import.ok)
        return view;
    const Run keys = run(QStringLiteral("certutil"), {"-K", "-d", db, "-f", emptyFile});
    const Run certs = run(QStringLiteral("certutil"), {"-L", "-d", db});
    view.diagnostics += keys.err + certs.err;
    view.opened = keys.ok && certs.ok;
    view.contents = normaliseNssListing(list.out) + QStringLiteral("\n----\n") + keys.out
                    + QStringLiteral("\n----\n") + certs.out;
    return view;
}
