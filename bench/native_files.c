/* Native counterparts of the bootstrap's per-file work, as reference points.
 *
 *   native_files crc LIST    zlib crc32 of every file through a read-only mapping of the
 *                            whole file, as the bootstrap's file checksum does
 *   native_files read LIST   zlib crc32 of every file read through a 1 MiB buffer
 *   native_files open LIST   open, fstat and close every file
 *   native_files mem MIB     crc32 over MIB MiB in memory
 *
 * LIST lines are "<checksum> <path>"; crc counts the files whose checksum matches. Each
 * mode prints "key=value" lines, "seconds" timing the pass alone.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The entry checksum rule: CRC-32 with 0 written as 1; 0 when no checksum can be made. */
static uint32_t file_checksum(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    struct stat st;
    uint32_t result = 0;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        const unsigned char* view = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            uLong crc = crc32(0, Z_NULL, 0);
            for (off_t at = 0; at < st.st_size;) {
                off_t k = st.st_size - at < (1 << 30) ? st.st_size - at : (1 << 30);
                crc = crc32(crc, view + at, (uInt)k);
                at += k;
            }
            munmap((void*)view, (size_t)st.st_size);
            result = crc ? (uint32_t)crc : 1;
        }
    }
    close(fd);
    return result;
}

static uint32_t read_checksum(const char* path) {
    static unsigned char buffer[1 << 20];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    uLong crc = crc32(0, Z_NULL, 0);
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        crc = crc32(crc, buffer, (uInt)got);
    close(fd);
    return got < 0 ? 0 : crc ? (uint32_t)crc : 1;
}

struct listed {
    uint32_t checksum;
    char* path;
};

static struct listed* read_list(const char* list_path, size_t* count) {
    FILE* list = fopen(list_path, "r");
    if (!list) {
        perror(list_path);
        exit(2);
    }
    size_t capacity = 4096, n = 0;
    struct listed* files = malloc(capacity * sizeof *files);
    char* line = NULL;
    size_t line_capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &line_capacity, list)) > 0) {
        char* end;
        unsigned long checksum = strtoul(line, &end, 10);
        if (end == line || *end != ' ')
            continue;
        if (line[length - 1] == '\n')
            line[length - 1] = '\0';
        if (n == capacity)
            files = realloc(files, (capacity *= 2) * sizeof *files);
        files[n].checksum = (uint32_t)checksum;
        files[n].path = strdup(end + 1);
        ++n;
    }
    free(line);
    fclose(list);
    *count = n;
    return files;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: native_files crc|read|open LIST | mem MIB\n");
        return 2;
    }
    const char* mode = argv[1];
    if (strcmp(mode, "mem") == 0) {
        size_t size = strtoul(argv[2], NULL, 10) << 20;
        unsigned char* buffer = malloc(size);
        for (size_t i = 0; i < size; ++i)
            buffer[i] = (unsigned char)((i * 2654435761u) >> 24);
        double start = now_seconds();
        uLong crc = crc32(0, Z_NULL, 0);
        for (size_t at = 0; at < size; at += 1u << 30) {
            size_t k = size - at < (1u << 30) ? size - at : (1u << 30);
            crc = crc32(crc, buffer + at, (uInt)k);
        }
        printf("bytes=%zu\ncrc=%lu\nseconds=%.6f\n", size, crc, now_seconds() - start);
        return 0;
    }
    size_t count;
    struct listed* files = read_list(argv[2], &count);
    double start = now_seconds();
    size_t hits = 0;
    if (strcmp(mode, "crc") == 0 || strcmp(mode, "read") == 0) {
        uint32_t (*checksum)(const char*) = mode[0] == 'c' ? file_checksum : read_checksum;
        for (size_t i = 0; i < count; ++i)
            hits += checksum(files[i].path) == files[i].checksum;
        printf("files=%zu\ncurrent=%zu\n", count, hits);
    } else if (strcmp(mode, "open") == 0) {
        for (size_t i = 0; i < count; ++i) {
            int fd = open(files[i].path, O_RDONLY);
            struct stat st;
            if (fd >= 0) {
                hits += fstat(fd, &st) == 0;
                close(fd);
            }
        }
        printf("files=%zu\nopened=%zu\n", count, hits);
    } else {
        fprintf(stderr, "native_files: unknown mode %s\n", mode);
        return 2;
    }
    printf("seconds=%.6f\n", now_seconds() - start);
    return 0;
}
