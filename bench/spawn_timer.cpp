// Runs a command a number of times with its output discarded and prints the
// best and the median wall time of one run in microseconds and the peak
// resident memory in KiB:  spawn_timer RUNS INPUT COMMAND ARG...
// INPUT is a file for standard input, or "-" for /dev/null. Output goes to
// /dev/null, or to the file SPAWN_TIMER_OUTPUT names (emptied for each run).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now_microseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: spawn_timer RUNS INPUT COMMAND ARG...\n", stderr);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const char* input = argv[2][0] == '-' && !argv[2][1] ? "/dev/null" : argv[2];
    const char* output = std::getenv("SPAWN_TIMER_OUTPUT");
    if (!output || !*output)
        output = "/dev/null";
    std::vector<double> times;
    long peak_kib = 0;
    for (int run = 0; run < runs; ++run) {
        const double start = now_microseconds();
        const pid_t child = fork();
        if (child == 0) {
            const int in = open(input, O_RDONLY);
            const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            execv(argv[3], argv + 3);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (child < 0 || wait4(child, &status, 0, &usage) < 0)
            return 1;
        times.push_back(now_microseconds() - start);
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
        if (!WIFEXITED(status) || WEXITSTATUS(status) >= 126) {
            std::fprintf(stderr, "spawn_timer: %s failed (%d)\n", argv[3], status);
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("%.1f %.1f %ld\n", times.front(), times[times.size() / 2], peak_kib);
    return 0;
}
