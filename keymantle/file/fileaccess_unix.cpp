#include <keymantle/private/fileaccess_p.h>

#include <QList>

#include <algorithm>
#include <cerrno>

#include <sys/ioctl.h>
#include <sys/xattr.h>

namespace keymantle {

namespace {

std::vector<QByteArray> attributeNames(const QByteArray &list)
{
    std::vector<QByteArray> names;
    for (const QByteArray &name : list.split('\0')) {
        if (!name.isEmpty())
            names.push_back(name);
    }
    return names;
}

// The sizes asked for first may grow before the second call: ERANGE, then retry.
bool readAttributeList(int fd, QByteArray &list)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            list.clear();
            return errno == ENOTSUP;
        }
        list.resize(int(size));
        const ssize_t read = ::flistxattr(fd, list.data(), size_t(size));
        if (read >= 0) {
            list.resize(int(read));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

bool readAttribute(int fd, const QByteArray &name, QByteArray &value)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::fgetxattr(fd, name.constData(), nullptr, 0);
        if (size < 0)
            return false;
        value.resize(int(size));
        const ssize_t read = ::fgetxattr(fd, name.constData(), value.data(), size_t(size));
        if (read >= 0) {
            value.resize(int(read));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

} // namespace

// False when the file system keeps no such flags.
bool readFileFlags(int fd, int &flags)
{
    flags = 0;
#ifdef __linux__
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
#else
    Q_UNUSED(fd);
    return false;
#endif
}

// The access ACL is the attribute system.posix_acl_access and file
// capabilities are security.capability: reading every attribute reads them too.
bool readExtendedAttributes(int fd, ExtendedAttributes &attributes)
{
    attributes.clear();
    QByteArray list;
    if (!readAttributeList(fd, list))
        return false;
    for (const QByteArray &name : attributeNames(list)) {
        QByteArray value;
        if (!readAttribute(fd, name, value))
            return false;
        attributes.emplace_back(name, value);
    }
    std::sort(attributes.begin(), attributes.end());
    return true;
}

bool applyFileFlags(int fd, quint64 wanted)
{
#ifdef __linux__
    int flags = 0;
    if (!readFileFlags(fd, flags))
        return wanted == 0;
    const int kept = (flags & ~keptFileFlags) | int(wanted);
    if (kept != flags && ::ioctl(fd, FS_IOC_SETFLAGS, &kept) != 0)
        return false;
    return readFileFlags(fd, flags) && quint64(flags & keptFileFlags) == wanted;
#else
    Q_UNUSED(fd);
    return wanted == 0;
#endif
}

// Whatever the new file inherited (a folder's default ACL) and the original
// lacks is removed; a label the system gives every new file (SELinux) may be
// unchangeable, and is then already right.
bool copyExtendedAttributes(int fd, const ExtendedAttributes &wanted)
{
    ExtendedAttributes given;
    if (!readExtendedAttributes(fd, given))
        return wanted.empty();
    for (const auto &attribute : given) {
        const bool keep = std::any_of(wanted.begin(), wanted.end(),
                                      [&](const auto &w) { return w.first == attribute.first; });
        if (!keep && ::fremovexattr(fd, attribute.first.constData()) != 0)
            return false;
    }
    for (const auto &attribute : wanted) {
        if (std::find(given.begin(), given.end(), attribute) == given.end())
            ::fsetxattr(fd, attribute.first.constData(), attribute.second.constData(),
                        size_t(attribute.second.size()), 0);
    }
    return readExtendedAttributes(fd, given) && given == wanted;
}

} // namespace keymantle
