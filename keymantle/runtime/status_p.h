#ifndef KEYMANTLE_STATUS_P_H
#define KEYMANTLE_STATUS_P_H

#include <QByteArray>
#include <QString>

#include <vector>

namespace keymantle {

// Why reading or writing a key-store file failed, as far as the user can act on it.
enum class FileCause {
    NoPermission,
    InUse,
    ReadOnlyDisk,
    DiskFull,
    DiskFault,
    ReadOnlyFile,
    AccessNotKept,
    AttributesNotKept,
    SystemError, // only the system's error number is known
};

// Outcome of one step of reading, rebuilding or replacing a key store. Every
// sentence the user reads comes from message(), and all of them are in status.cpp.
class Status
{
public:
    enum class Kind {
        Ok,
        Damaged,
        WrongPassword,
        Unsupported,
        MixedPasswords,
        NothingProtected,
        CheckFailed,
        EncodingFailed,
        RandomFailed,
        UntypableNewPassword,
        TrailingData,
        UnreadablePart,
        NoFileChosen,
        FileNotFound,
        NotRegularFile,
        FileTooLarge,
        CannotRead,
        CannotWrite,
        ChangeInProgress,
        ChangedMeanwhile,
        HardLinks,
        NotConfirmed,
        ReplacedRightAfter,
        CannotLock,
        LeftBehind,
        OutOfMemory,
    };

    Status() = default;
    static Status ok() { return Status(); }
    static Status damaged() { return Status(Kind::Damaged); }
    static Status wrongPassword() { return Status(Kind::WrongPassword); }
    static Status mixedPasswords() { return Status(Kind::MixedPasswords); }
    static Status nothingProtected() { return Status(Kind::NothingProtected); }
    // The file written could not be read back as the one meant.
    static Status checkFailed() { return Status(Kind::CheckFailed); }
    static Status encodingFailed() { return Status(Kind::EncodingFailed); }
    static Status randomFailed() { return Status(Kind::RandomFailed); }
    static Status untypableNewPassword() { return Status(Kind::UntypableNewPassword); }
    static Status trailingData() { return Status(Kind::TrailingData); }
    static Status unreadablePart() { return Status(Kind::UnreadablePart); }

    // Something the file uses that this library does not run or keep.
    static Status unsupported(const QString &algorithm) { return Status(Kind::Unsupported, algorithm); }
    static Status tooManyIterations(long long iterations, long long maximum);
    static Status tooManyTotalIterations(long long maximum);
    static Status tooManyEncryptedParts(long long maximum);
    static Status nestingTooDeep(int maximum);
    static Status tooManyAttributes(long long maximum);
    static Status tooManySafes(long long maximum);
    static Status encryptedPartNotReprotected();
    static Status rc2With32EffectiveBits(const QString &algorithm);
    static Status rc2ParameterVersion(const QString &algorithm, long long version);
    static Status pbmac1WithoutKeyLength();
    static Status pbmac1KeyShorterThanHmac();
    static Status pbkdf2SaltFromElsewhere();
    static Status publicKeyEncryption();
    static Status publicKeySignature();

    static Status noFileChosen() { return Status(Kind::NoFileChosen); }
    static Status fileNotFound() { return Status(Kind::FileNotFound); }
    static Status notRegularFile() { return Status(Kind::NotRegularFile); }
    static Status fileTooLarge() { return Status(Kind::FileTooLarge); }
    static Status cannotRead(FileCause cause, qint64 systemError = 0);
    static Status cannotWrite(FileCause cause, qint64 systemError = 0);
    static Status changeInProgress() { return Status(Kind::ChangeInProgress); }
    static Status changedMeanwhile() { return Status(Kind::ChangedMeanwhile); }
    static Status hardLinks() { return Status(Kind::HardLinks); }
    // The new file is in place, but reading it back failed.
    static Status notConfirmed() { return Status(Kind::NotConfirmed); }
    // The new file was put in place, and reading it back found another program's file.
    static Status replacedRightAfter() { return Status(Kind::ReplacedRightAfter); }
    // The file system refused the lock that keeps other changes out.
    static Status cannotLock() { return Status(Kind::CannotLock); }
    // The change failed and the new file, named fileName, could not be removed.
    static Status leftBehind(const QString &fileName) { return Status(Kind::LeftBehind, fileName); }
    static Status outOfMemory() { return Status(Kind::OutOfMemory); }

    bool isOk() const { return m_kind == Kind::Ok; }
    Kind kind() const { return m_kind; }
    // Plain words naming an unsupported algorithm or figure.
    const QString &detail() const { return m_detail; }

    // The one sentence the user reads.
    QString message() const;

private:
    explicit Status(Kind kind, const QString &detail = QString()) : m_kind(kind), m_detail(detail) {}

    Kind m_kind = Kind::Ok;
    QString m_detail;
    FileCause m_cause = FileCause::SystemError;
    qint64 m_systemError = 0;
};

// The words for an algorithm known only by its dotted identifier (empty if none).
QString unnamedAlgorithm(const QByteArray &dottedOid);

// An example of every kind and cause, so of every sentence message() gives,
// under a short name; with the figures the library's limits put in and a real
// algorithm's name: for the tests that read them all. A kind or cause left
// without its example is a compiler warning.
struct StatusExample
{
    const char *name;
    Status status;
};
std::vector<StatusExample> everyStatus();

} // namespace keymantle

#endif
