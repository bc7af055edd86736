#ifndef SYSTEMCALLHOOKS_H
#define SYSTEMCALLHOOKS_H

#include <functional>

// Stand-ins for a few system calls, linked into a test program, so that a test
// can act as another program at the exact moment the library makes the call,
// or make the call fail or lie the way a faulty disk or file system would.
// Each hook runs once and is then cleared; the calls go through unchanged when
// no hook is set.
namespace systemcallhooks {

using Action = std::function<void()>;

// fsync of a file that has no name yet: the new file, before the last check.
void onSyncOfUnnamedFile(Action action);
// fsync of a folder: right after the new file took its place.
void onSyncOfFolder(Action action);
// Just before renameat: after the last check of the original.
void beforeRename(Action action);
// write to a file that has no name yet reports success and writes nothing.
void setWritesToUnnamedFilesVanish(bool vanish);
// FS_IOC_SETFLAGS fails with EOPNOTSUPP, as on a file system without those flags.
void setFlagChangesRefused(bool refused);

void clear();

} // namespace systemcallhooks

#endif
