#ifndef KEYMANTLE_FILEACCESS_P_H
#define KEYMANTLE_FILEACCESS_P_H

// What decides who may open a file and how it is kept, read from an open
// file and given to another: extended attributes and chattr flags on POSIX,
// the security descriptor on Windows.

#include <utility>
#include <vector>

#include <QByteArray>
#include <QtGlobal>

#ifdef __linux__
#include <linux/fs.h>
#endif

namespace keymantle {

#ifdef Q_OS_WIN

// Owner, group and DACL of the open file, self-relative; empty where the
// file system keeps none.
bool readSecurity(void *file, QByteArray &security);
// The owner, group and the file's own ACL entries of security; the inherited
// ones come from the folder, unless the DACL was protected from them.
bool applySecurity(void *file, const QByteArray &security);
// Same owner, group, protection and entries of the file's own.
bool sameSecurity(const QByteArray &a, const QByteArray &b);

#else

#ifdef __linux__
// The chattr flags a new file can be given and that decide how it is kept:
// s, u, c, S, d, A, m, j, t, C. Immutable and append-only files are refused.
constexpr int keptFileFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL
    | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL;
constexpr int unreplaceableFileFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;
#else
constexpr int keptFileFlags = 0;
constexpr int unreplaceableFileFlags = 0;
#endif

using ExtendedAttributes = std::vector<std::pair<QByteArray, QByteArray>>;

// False when the file system keeps no such flags.
bool readFileFlags(int fd, int &flags);
// The kept flags made exactly wanted, and read back.
bool applyFileFlags(int fd, quint64 wanted);
// Every attribute, sorted by name; false when they cannot all be read.
bool readExtendedAttributes(int fd, ExtendedAttributes &attributes);
// Exactly wanted, whatever the new file inherited, and read back.
bool copyExtendedAttributes(int fd, const ExtendedAttributes &wanted);

#endif

} // namespace keymantle

#endif
