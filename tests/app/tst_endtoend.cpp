#include "filedialogdriver.h"
#include "mainwindow.h"
#include "typing.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// A real file changed through the window, Qt's file dialog and the real
// key-store library, then checked with OpenSSL's command-line tool.
class EndToEndTest : public QObject
{
    Q_OBJECT

private:
    static bool opensWith(const QString &file, const QString &password);
    static QByteArray digestOf(const QString &file);

private slots:
    void changePasswordOfARealFile();
    void cancellingTheDialogChangesNothing();
};

bool EndToEndTest::opensWith(const QString &file, const QString &password)
{
    QProcess openssl;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVEK_P12_PASSWORD"), password);
    openssl.setProcessEnvironment(environment);
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("pkcs12"), QStringLiteral("-in"), file,
                                              QStringLiteral("-noout"), QStringLiteral("-passin"),
                                              QStringLiteral("env:ORVEK_P12_PASSWORD")});
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
        && openssl.exitCode() == 0;
}

QByteArray EndToEndTest::digestOf(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

void EndToEndTest::changePasswordOfARealFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("firma.p12"));
    QVERIFY(QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"), file));
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(opensWith(file, QStringLiteral("12345")));
    const QString newPassword = QStringLiteral("Nueva#2024");

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *path = window.findChild<QLineEdit *>(QStringLiteral("p12FilePathEdit"));
    auto *current = window.findChild<QLineEdit *>(QStringLiteral("passwEdit"));
    auto *fresh = window.findChild<QLineEdit *>(QStringLiteral("newPasswEdit"));
    auto *confirmation = window.findChild<QLineEdit *>(QStringLiteral("confirmPasswEdit"));
    auto *message = window.findChild<QLineEdit *>(QStringLiteral("editMessage"));
    auto *chooser = window.findChild<QPushButton *>(QStringLiteral("btnP12FileChooser"));
    auto *change = window.findChild<QPushButton *>(QStringLiteral("btnChange"));

    FileDialogDriver choose([&](QFileDialog *dialog) { typePathAndAccept(dialog, file); });
    QTest::mouseClick(chooser, Qt::LeftButton);
    QVERIFY(choose.handled());
    QCOMPARE(path->text(), file);

    typeText(current, QStringLiteral("12345"));
    typeText(fresh, newPassword);
    typeText(confirmation, newPassword);
    QTest::mouseClick(change, Qt::LeftButton);

    QCOMPARE(message->text(), QString::fromUtf8("Contraseña actualizada correctamente."));
    QVERIFY(path->text().isEmpty() && current->text().isEmpty());
    QVERIFY(fresh->text().isEmpty() && confirmation->text().isEmpty());
    QVERIFY(opensWith(file, newPassword));
    QVERIFY(!opensWith(file, QStringLiteral("12345")));
}

void EndToEndTest::cancellingTheDialogChangesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("firma.p12"));
    QVERIFY(QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"), file));
    const QByteArray before = digestOf(file);

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *path = window.findChild<QLineEdit *>(QStringLiteral("p12FilePathEdit"));
    auto *message = window.findChild<QLineEdit *>(QStringLiteral("editMessage"));
    auto *chooser = window.findChild<QPushButton *>(QStringLiteral("btnP12FileChooser"));
    auto *change = window.findChild<QPushButton *>(QStringLiteral("btnChange"));
    auto *current = window.findChild<QLineEdit *>(QStringLiteral("passwEdit"));
    auto *fresh = window.findChild<QLineEdit *>(QStringLiteral("newPasswEdit"));
    auto *confirmation = window.findChild<QLineEdit *>(QStringLiteral("confirmPasswEdit"));

    FileDialogDriver choose([&](QFileDialog *dialog) { typePathAndAccept(dialog, file); });
    QTest::mouseClick(chooser, Qt::LeftButton);
    QCOMPARE(path->text(), file);

    FileDialogDriver cancel([](QFileDialog *dialog) { dialog->reject(); });
    QTest::mouseClick(chooser, Qt::LeftButton);
    QVERIFY(cancel.handled());
    QVERIFY(path->text().isEmpty());

    // With no file the library is asked about the empty path and refuses.
    typeText(current, QStringLiteral("12345"));
    typeText(fresh, QStringLiteral("Nueva#2024"));
    typeText(confirmation, QStringLiteral("Nueva#2024"));
    QTest::mouseClick(change, Qt::LeftButton);
    QVERIFY(!message->text().isEmpty());
    QVERIFY(message->text() != QString::fromUtf8("Contraseña actualizada correctamente."));
    QVERIFY(current->text().isEmpty());
    QCOMPARE(digestOf(file), before);
    QVERIFY(opensWith(file, QStringLiteral("12345")));
}

QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
