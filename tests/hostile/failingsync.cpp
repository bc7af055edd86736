// Runs a program whose fsync and fdatasync calls fail with the given error, as
// on a disk that fails while a file is written back:
//   orvek-failing-sync ERRNO PROGRAM [ARGUMENTS...]
// The filter (seccomp) stays across exec; exit status 125 when it cannot be set.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define ORVEK_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ORVEK_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define ORVEK_AUDIT_ARCH AUDIT_ARCH_I386
#endif

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ERRNO PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 125;
    }
    const unsigned error = static_cast<unsigned>(std::atoi(argv[1])) & SECCOMP_RET_DATA;
#ifdef ORVEK_AUDIT_ARCH
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ORVEK_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("seccomp");
        return 125;
    }
#else
    (void)error;
    std::fprintf(stderr, "no seccomp filter for this architecture\n");
    return 125;
#endif
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    return 125;
}
