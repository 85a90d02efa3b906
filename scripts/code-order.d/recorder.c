// Linked into a program built with -finstrument-functions: the first entry into each function appends the
// function's offset in the program's file, in hexadecimal, one a line, to the file named by
// TW_CODE_ORDER_OUT. The order of the lines is the order in which the functions first ran.
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define NO_HOOK __attribute__((no_instrument_function))

extern const char __ehdr_start;  // the program's ELF header: where its first byte is mapped

enum { kSlots = 1 << 18 };  // far more than the functions a program has
static _Atomic uintptr_t seen[kSlots];
static _Atomic int out = -2;  // -2: not opened yet; -1: no file asked for, or it could not be opened

static NO_HOOK int output(void) {
    int fd = atomic_load_explicit(&out, memory_order_acquire);
    if (fd != -2) return fd;
    const char* path = getenv("TW_CODE_ORDER_OUT");
    int opened = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    int expected = -2;
    if (!atomic_compare_exchange_strong(&out, &expected, opened)) {
        if (opened >= 0) close(opened);
        return expected;
    }
    return opened;
}

NO_HOOK void __cyg_profile_func_enter(void* fn, void* site) {
    (void)site;
    const uintptr_t key = (uintptr_t)fn;
    size_t i = (key >> 4) * 0x9E3779B97F4A7C15ull >> (64 - 18);
    for (size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) & (kSlots - 1)) {
        uintptr_t cur = atomic_load_explicit(&seen[i], memory_order_relaxed);
        if (cur == key) return;
        if (cur == 0) {
            if (!atomic_compare_exchange_strong(&seen[i], &cur, key)) {
                if (cur == key) return;
                continue;
            }
            const int fd = output();
            if (fd >= 0) {
                char line[32];
                const int n = snprintf(line, sizeof line, "%lx\n", (unsigned long)(key - (uintptr_t)&__ehdr_start));
                // One write a line, with O_APPEND: lines of several threads never interleave.
                if (write(fd, line, (size_t)n) < 0) return;
            }
            return;
        }
    }
}

NO_HOOK void __cyg_profile_func_exit(void* fn, void* site) {
    (void)fn;
    (void)site;
}
