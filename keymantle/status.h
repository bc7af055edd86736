#ifndef KEYMANTLE_STATUS_H
#define KEYMANTLE_STATUS_H

#include <QString>

namespace keymantle {

// Outcome of one step of reading or rebuilding a key store.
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
        UntypableNewPassword,
        TrailingData,
        UnreadablePart,
    };

    Status() = default;
    static Status ok() { return Status(); }
    static Status damaged() { return Status(Kind::Damaged); }
    static Status wrongPassword() { return Status(Kind::WrongPassword); }
    static Status unsupported(const QString &what) { return Status(Kind::Unsupported, what); }
    static Status mixedPasswords() { return Status(Kind::MixedPasswords); }
    static Status nothingProtected() { return Status(Kind::NothingProtected); }
    static Status checkFailed() { return Status(Kind::CheckFailed); }
    static Status untypableNewPassword() { return Status(Kind::UntypableNewPassword); }
    static Status trailingData() { return Status(Kind::TrailingData); }
    static Status unreadablePart() { return Status(Kind::UnreadablePart); }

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
};

} // namespace keymantle

#endif
