// touch: set the times of files, creating those that are missing.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/time/date_time.h"

// Works out one pair of times up front and applies it to every operand, creating a file only when
// setting its times shows that it is missing. If no option names a time, a null pointer is passed
// on and the kernel uses the present moment. Failures are reported per file, and the loop goes on.
KORVANE_COMMAND("touch", touch_entry, bin, drop,
                "[-c] [-d DATE] [-t DATE] [-r FILE] [-h] FILE...\n"
                "\n"
                "Update the last-modified date on the given FILE[s]\n"
                "\n"
                "\t-c\tDon't create files\n"
                "\t-h\tDon't follow links\n"
                "\t-d DT\tDate/time to use\n"
                "\t-t DT\tDate/time to use, as for -d\n"
                "\t-r FILE\tUse FILE's date/time\n"
                "\t-f -m -a\tAccepted, without effect");

namespace {

constexpr const char* TOUCH_OPTIONS = "^cr:d:t:hfma\0-1";

enum : unsigned {
    OPT_NO_CREATE = option_bit(TOUCH_OPTIONS, 'c'),
    OPT_REFERENCE = option_bit(TOUCH_OPTIONS, 'r'),
    OPT_DATE = option_bit(TOUCH_OPTIONS, 'd'),
    OPT_TIME = option_bit(TOUCH_OPTIONS, 't'),
    OPT_NO_DEREFERENCE = option_bit(TOUCH_OPTIONS, 'h'),
};

// Each long name maps to its short letter, so both spellings set the same option bit.
constexpr long_option TOUCH_LONG_OPTIONS[] = {
    {"no-create", no_argument, 'c'},
    {"reference", required_argument, 'r'},
    {"date", required_argument, 'd'},
    {"no-dereference", no_argument, 'h'},
};

// Both times: the reference file's modification time, or the date text read
// over the present local time.
struct timeval chosen_time(unsigned options, const char* reference, const char* date_text) {
    struct timeval when {};
    // The reference file comes first: with -r, any date text is ignored. Only whole seconds are
    // taken over, and the microseconds stay 0.
    if (options & OPT_REFERENCE) {
        struct stat status {};
        stat_or_die(reference, &status);
        when.tv_sec = status.st_mtime;
        return when;
    }
    const std::time_t now = std::time(nullptr);
    struct tm broken {};
    // Starting from the present local time lets fields that the date text leaves out keep their
    // current values.
    localtime_r(&now, &broken);
    parse_date_text(date_text, broken);
    // The daylight saving flag still describes today, which may be wrong for the chosen date; -1
    // has the C library work it out again.
    broken.tm_isdst = -1;
    when.tv_sec = normalize_date_or_die(broken, date_text);
    return when;
}

// Reports a failure and returns false.
bool touch_one(const char* path, unsigned options, const struct timeval* times) {
    const int result = options & OPT_NO_DEREFERENCE ? lutimes(path, times) : utimes(path, times);
    if (result == 0)
        return true;
    // errno still belongs to the utimes call, as nothing has run in between. Only a missing path
    // leads on to creation.
    if (errno != ENOENT) {
        report_errno_text(path);
        return false;
    }
    // Under -c a missing file is skipped silently and counts as success.
    if (options & OPT_NO_CREATE)
        return true;
    // Neither O_EXCL nor O_TRUNC is given, so a file that another process creates in the meantime
    // is opened with its contents kept.
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        report_errno_text(path);
        return false;
    }
    close(fd);
    // A new file already carries the present time, so a second call is needed only for a chosen
    // one.
    if (times && utimes(path, times) != 0) {
        report_errno_text(path);
        return false;
    }
    return true;
}

} // namespace

int touch_entry(int, char** argv) {
    const char* reference = nullptr;
    const char* date_text = nullptr;
    const char* time_text = nullptr;
    const unsigned options = parse_options_long(argv, TOUCH_OPTIONS, TOUCH_LONG_OPTIONS, &reference,
                                                &date_text, &time_text);
    struct timeval times[2]{};
    const bool given = options & (OPT_REFERENCE | OPT_DATE | OPT_TIME);
    if (given) {
        // If both -t and -d are given, the text of -t is used.
        times[0] = chosen_time(options, reference, options & OPT_TIME ? time_text : date_text);
        times[1] = times[0];
    }
    int status = EXIT_SUCCESS;
    for (char** path = argv + optind; *path; ++path) {
        if (!touch_one(*path, options, given ? times : nullptr))
            status = EXIT_FAILURE;
    }
    return status;
}
