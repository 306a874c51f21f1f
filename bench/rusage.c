/* rusage OUT CMD [ARG...]: runs CMD and writes its resource use to OUT as key=value lines
 * (max_rss_kb, user, system, read_bytes); exits with CMD's exit status.
 *
 * The kernel's peak RSS of a process covers every memory image it had since it was
 * forked, including the parent's image that it was forked from. Forked from this small
 * program instead of the large benchmark driver, CMD's figure is its own. Under Wine
 * CMD is the wine launcher, which execs into the Windows process without forking.
 *
 * read_bytes is what CMD caused to be read from storage (/proc/PID/io), taken once CMD has
 * ended but before it is reaped, so that the reads of its last moments count too.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: rusage OUT CMD [ARG...]\n");
        return 125;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 125;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    siginfo_t ended;
    long long read_bytes = -1;
    if (waitid(P_PID, (id_t)child, &ended, WEXITED | WNOWAIT) == 0) {
        char path[64], line[128];
        snprintf(path, sizeof path, "/proc/%d/io", (int)child);
        FILE* io = fopen(path, "r");
        while (io && fgets(line, sizeof line, io)) {
            if (strncmp(line, "read_bytes:", 11) == 0)
                read_bytes = atoll(line + 11);
        }
        if (io)
            fclose(io);
    }
    int status;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) {
        perror("wait4");
        return 125;
    }
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 125;
    }
    fprintf(out, "max_rss_kb=%ld\nuser=%.6f\nsystem=%.6f\nread_bytes=%lld\n", usage.ru_maxrss,
            (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec * 1e-6,
            (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec * 1e-6, read_bytes);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
