/*
 * Defines fsync, renameat, write and ioctl with C linkage, so calls linked to these names land
 * here first. Each one looks at the state that the setter functions store in this file's globals,
 * acts on it, and passes the call to the kernel through syscall(). The state belongs to the whole
 * process: an action is gone once it has run, while the two flags last until they are set back or
 * clear() is called.
 */
#include "systemcallhooks.h"

#include <cerrno>
#include <cstdarg>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace systemcallhooks {

namespace {

Action syncOfUnnamed;
Action syncOfFolder;
Action renameHook;
bool writesVanish = false;
bool flagsRefused = false;

// Swapping empties the hook before the action runs, so an action that itself calls fsync or
// renameat does not start itself again, and one that sets a new hook keeps it.
void runOnce(Action &hook)
{
    Action action;
    action.swap(hook);
    if (action)
        action();
}

bool isUnnamedFile(int fd)
{
    struct stat st;
    // A link count of zero means no folder entry leads to the file, as with one opened by
    // O_TMPFILE.
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

} // namespace

void onSyncOfUnnamedFile(Action action) { syncOfUnnamed = std::move(action); }
void onSyncOfFolder(Action action) { syncOfFolder = std::move(action); }
void beforeRename(Action action) { renameHook = std::move(action); }
void setWritesToUnnamedFilesVanish(bool vanish) { writesVanish = vanish; }
void setFlagChangesRefused(bool refused) { flagsRefused = refused; }

void clear()
{
    syncOfUnnamed = syncOfFolder = renameHook = Action();
    writesVanish = flagsRefused = false;
}

} // namespace systemcallhooks

using namespace systemcallhooks;

extern "C" int fsync(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        runOnce(syncOfFolder);
    else if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0)
        runOnce(syncOfUnnamed);
    // Calling ::fsync here would come straight back to this function. syscall() returns -1 and
    // sets errno just as the usual wrapper does.
    return int(::syscall(SYS_fsync, fd));
}

extern "C" int renameat(int oldDirectory, const char *oldPath, int newDirectory, const char *newPath)
{
    runOnce(renameHook);
    // With flags of 0, renameat2 behaves as renameat.
    return int(::syscall(SYS_renameat2, oldDirectory, oldPath, newDirectory, newPath, 0));
}

extern "C" ssize_t write(int fd, const void *buffer, size_t count)
{
    // Returning the full count makes the caller believe the write was complete, so it has nothing
    // left to retry.
    if (writesVanish && isUnnamedFile(fd))
        return ssize_t(count);
    return ::syscall(SYS_write, fd, buffer, count);
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (flagsRefused && request == FS_IOC_SETFLAGS) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return int(::syscall(SYS_ioctl, fd, request, argument));
}
