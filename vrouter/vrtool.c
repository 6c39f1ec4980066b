/* vrtool - the virtual router's helper, a static ARM program built with the router toolchain.
 *
 *   vrtool surface 4.1 CMD [ARG...]  runs CMD with every system call that Linux 4.1 did not
 *                                    have (ARM numbers 388 and up: userfaultfd onwards, statx,
 *                                    the time64 calls, clone3, ...) answering ENOSYS, through a
 *                                    seccomp filter that CMD and its children inherit. Checks
 *                                    first that clock_gettime64 really fails; exit 126 if not.
 *   vrtool rusage FILE CMD [ARG...]  runs CMD, then appends "cpu_us=N maxrss_kB=N rc=N" (its
 *                                    user + system time, its peak resident set) to FILE; exits
 *                                    with CMD's status.
 *   vrtool watch DIR                 prints "VR-EV NAME" at once whenever a file NAME is renamed
 *                                    into DIR (the last step of every atomic replace), until
 *                                    killed.
 *
 * The vDSO is not filtered: musl may still read the clock through the 6.1 kernel's vDSO. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kFirstAfter41 = 388, kClockGettime64 = 403, kArmPrivate = 0x0f0000 };

static int surface(char **argv) {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kArmPrivate, 2, 0),  /* cacheflush, set_tls: 4.1 had them */
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstAfter41, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof f / sizeof f[0], f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog)) {
        perror("vrtool: seccomp");
        return 126;
    }
    struct timespec ts;
    if (syscall(kClockGettime64, CLOCK_REALTIME, &ts) != -1 || errno != ENOSYS) {
        fputs("vrtool: the 4.1 surface is not in force\n", stderr);
        return 126;
    }
    execvp(argv[0], argv);
    perror("vrtool: exec");
    return 127;
}

static int rusage(const char *file, char **argv) {
    pid_t pid = fork();
    if (pid < 0) return perror("vrtool: fork"), 126;
    if (pid == 0) {
        execvp(argv[0], argv);
        perror("vrtool: exec");
        _exit(127);
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return perror("vrtool: wait4"), 126;
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    long long us = (long long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    FILE *out = fopen(file, "a");
    if (!out) return perror(file), 126;
    fprintf(out, "cpu_us=%lld maxrss_kB=%ld rc=%d\n", us, ru.ru_maxrss, rc);
    return fclose(out) ? 126 : rc;
}

static int watch(const char *dir) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir, IN_MOVED_TO) < 0) return perror("vrtool: inotify"), 126;
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return n < 0 && errno == EINTR ? 0 : 1;
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *e = (const struct inotify_event *)p;
            if (e->len) dprintf(1, "VR-EV %s\n", e->name);
            p += sizeof *e + e->len;
        }
    }
}

int main(int argc, char **argv) {
    if (argc >= 4 && !strcmp(argv[1], "surface") && !strcmp(argv[2], "4.1")) return surface(argv + 3);
    if (argc >= 4 && !strcmp(argv[1], "rusage")) return rusage(argv[2], argv + 3);
    if (argc == 3 && !strcmp(argv[1], "watch")) return watch(argv[2]);
    fputs("usage: vrtool surface 4.1 CMD [ARG...] | rusage FILE CMD [ARG...] | watch DIR\n", stderr);
    return 2;
}
