/* The reference for the cost of a durable replace: COUNT replaces of one small file in DIR as
 * the agent does them (write the temporary, flush it, rename it over the target), with or
 * without flushing the directory after each rename. The difference between the two runs is
 * what the directory flush costs on DIR's file system.
 * usage: replace_bare DIR COUNT FLUSH_DIR(0|1) */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: replace_bare DIR COUNT FLUSH_DIR\n");
        return 2;
    }
    const char* dir = argv[1];
    const long count = strtol(argv[2], NULL, 10);
    const int flushDir = atoi(argv[3]);
    char target[4096], tmp[4096];
    snprintf(target, sizeof target, "%s/status.json", dir);
    snprintf(tmp, sizeof tmp, "%s/status.json.tmp", dir);
    static const char body[] = "{\n  \"module\": \"tarn_ledger\",\n  \"seq\": 42\n}\n";
    for (long i = 0; i < count; ++i) {
        const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, body, sizeof body - 1) != (ssize_t)(sizeof body - 1) || fsync(fd) != 0 ||
            close(fd) != 0 || rename(tmp, target) != 0) {
            perror("replace");
            return 1;
        }
        if (flushDir) {
            const int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d < 0 || fsync(d) != 0 || close(d) != 0) {
                perror("flush directory");
                return 1;
            }
        }
    }
    return 0;
}
