/* The backend of the test and demo print queues: keeps each job as
 * CAPTURE_DIR/<queue>/<job>.pdf, its title in <job>.title beside it. The file appears
 * under its final name only once it is whole. With CAPTURE_KEEP above 0 only that many
 * of a queue's latest jobs are kept (the demo's bound). One small process per job, as a
 * printer's own backend is. Built and installed by cups-start.sh. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CAPTURE_KEEP
#define CAPTURE_KEEP 0
#endif

static int byNumber(const void* a, const void* b) {
    long x = *(const long*)a, y = *(const long*)b;
    return (x > y) - (x < y);
}

/* Removes the oldest jobs of dir beyond the last `keep` (job numbers only grow). */
static void prune(const char* dir, size_t keep) {
    DIR* d = opendir(dir);
    if (!d) return;
    long* jobs = NULL;
    size_t n = 0, cap = 0;
    struct dirent* e;
    while ((e = readdir(d))) {
        char* end;
        long job = strtol(e->d_name, &end, 10);
        if (end == e->d_name || strcmp(end, ".pdf") != 0) continue;
        if (n == cap) {
            cap = cap ? cap * 2 : 256;
            long* grown = realloc(jobs, cap * sizeof *jobs);
            if (!grown) break;
            jobs = grown;
        }
        jobs[n++] = job;
    }
    closedir(d);
    if (n > keep) {
        qsort(jobs, n, sizeof *jobs, byNumber);
        char path[4200];
        for (size_t i = 0; i < n - keep; ++i) {
            snprintf(path, sizeof path, "%s/%ld.pdf", dir, jobs[i]);
            unlink(path);
            snprintf(path, sizeof path, "%s/%ld.title", dir, jobs[i]);
            unlink(path);
        }
    }
    free(jobs);
}

static int writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 1) {
        puts("direct tmscapture \"Unknown\" \"Job capture\"");
        return 0;
    }
    if (argc < 6) return 1;
    const char* queue = getenv("PRINTER");
    char dir[4096], part[4200], done[4200], title[4200];
    snprintf(dir, sizeof dir, "%s/%s", CAPTURE_DIR, queue ? queue : "unknown");
    snprintf(part, sizeof part, "%s/%s.part", dir, argv[1]);
    snprintf(done, sizeof done, "%s/%s.pdf", dir, argv[1]);
    snprintf(title, sizeof title, "%s/%s.title", dir, argv[1]);
    umask(0); /* the tests read and remove the files as any user */
    mkdir(dir, 0777);

    int in = argc > 6 && argv[6][0] ? open(argv[6], O_RDONLY) : 0;
    int out = open(part, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0) return 1;
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (writeAll(out, buf, (size_t)n) < 0) return 1;
    if (n < 0 || close(out) < 0) return 1;

    int t = open(title, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (t < 0 || writeAll(t, argv[3], strlen(argv[3])) < 0 || close(t) < 0) return 1;
    if (rename(part, done) != 0) return 1;
    if (CAPTURE_KEEP > 0) prune(dir, CAPTURE_KEEP);
    return 0;
}
