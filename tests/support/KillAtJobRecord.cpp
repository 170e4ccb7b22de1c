// Preloaded into the server by a crash test (LD_PRELOAD): while TMS_KILL_AT_JOB_RECORD
// is set, the process kills itself with SIGKILL when it writes the record of a spooler
// job to its ticket journal, that is after the spooler took the job and before the
// journal knows its number: the worst moment for a crash. Set to "C", at the record
// that confirms an order's tickets: the order is stored, and neither its answer nor
// its tickets have left the server.
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

bool killsHere(const void* data, size_t size) {
    const char* kind = std::getenv("TMS_KILL_AT_JOB_RECORD");
    if (!kind) return false;
    const char* p = static_cast<const char*>(data);
    return size > 4 && std::memcmp(p, "TKJ1", 4) == 0 && p[4] == (kind[0] == 'C' ? 'C' : 'J');
}

ssize_t forward(const char* name, int fd, const void* data, size_t size, off_t offset) {
    if (killsHere(data, size)) ::raise(SIGKILL);
    static PwriteFn real = reinterpret_cast<PwriteFn>(::dlsym(RTLD_NEXT, name));
    return real(fd, data, size, offset);
}
}  // namespace

extern "C" {
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    return forward("pwrite", fd, data, size, offset);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    return forward("pwrite64", fd, data, size, offset);
}
}
