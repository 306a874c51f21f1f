/* rusage OUT CMD [ARG...]: runs CMD and writes its resource use to OUT as key=value lines
 * (max_rss_kb, user, system); exits with CMD's exit status.
 *
 * The kernel's peak RSS of a process covers every memory image it had since it was
 * forked, including the parent's image that it was forked from. Forked from this small
 * program instead of the large benchmark driver, CMD's figure is its own. Under Wine
 * CMD is the wine launcher, which execs into the Windows process without forking.
 */
#include <stdio.h>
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
    fprintf(out, "max_rss_kb=%ld\nuser=%.6f\nsystem=%.6f\n", usage.ru_maxrss,
            (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec * 1e-6,
            (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec * 1e-6);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
