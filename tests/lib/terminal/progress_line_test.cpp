// The transfer progress line, drawn at chosen seconds into a pipe or a
// terminal of a chosen width standing in for standard error.

#include "lib/terminal/progress_line.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/io/unique_fd.h"

namespace {

// Standard error replaced for the lifetime of the object; what was written
// is read back with drawn().
class captured_stderr {
  public:
    // columns 0: a pipe; otherwise a terminal that many columns wide.
    explicit captured_stderr(unsigned short columns = 0) {
        saved_.reset(dup(STDERR_FILENO));
        if (columns == 0) {
            int ends[2];
            EXPECT_EQ(pipe2(ends, O_NONBLOCK), 0);
            reader_.reset(ends[0]);
            writer_.reset(ends[1]);
        } else {
            reader_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK));
            EXPECT_EQ(grantpt(reader_.get()), 0);
            EXPECT_EQ(unlockpt(reader_.get()), 0);
            writer_.reset(open(ptsname(reader_.get()), O_RDWR | O_NOCTTY));
            winsize size{};
            size.ws_row = 24;
            size.ws_col = columns;
            EXPECT_EQ(ioctl(writer_.get(), TIOCSWINSZ, &size), 0);
        }
        dup2(writer_.get(), STDERR_FILENO);
    }
    ~captured_stderr() { dup2(saved_.get(), STDERR_FILENO); }

    std::string drawn() {
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(reader_.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, got);
        return text;
    }

  private:
    unique_fd saved_, reader_, writer_;
};

constexpr std::uint32_t T0 = 1000;

progress_line_state started(const char* name) {
    progress_line_state state;
    start_progress_line(state, name);
    state.last_draw_time = state.last_progress_time = state.start_time = T0;
    return state;
}

TEST(ProgressLine, NameIsPaddedAndSizeScaled) {
    unsetenv("COLUMNS");
    captured_stderr err;
    auto state = started("file.bin");
    // 1 of 4 MiB after 1 s: 3 s to go. A pipe has the default width of 80,
    // which leaves 32 columns for the bar.
    EXPECT_EQ(draw_progress_line_at(state, T0 + 1, 0, 1 << 20, 4 << 20), 1);
    EXPECT_EQ(err.drawn(), "file.bin              25% |********                        | 1024k  "
                           "0:00:03 ETA\n");
}

TEST(ProgressLine, DrawsOncePerSecondUnlessComplete) {
    captured_stderr err;
    auto state = started("x");
    EXPECT_EQ(draw_progress_line_at(state, T0 + 1, 0, 10, 100), 1);
    EXPECT_EQ(draw_progress_line_at(state, T0 + 1, 0, 20, 100), -1);
    EXPECT_EQ(draw_progress_line_at(state, T0 + 1, 0, 100, 100), 1);
    const std::string text = err.drawn();
    EXPECT_NE(text.find(" 10% "), std::string::npos);
    EXPECT_EQ(text.find(" 20% "), std::string::npos);
    EXPECT_NE(text.find("100% "), std::string::npos);
}

TEST(ProgressLine, UnknownTotalHasNoPercentageOrBar) {
    captured_stderr err(60);
    auto state = started("x");
    EXPECT_EQ(draw_progress_line_at(state, T0 + 1, 0, 500, 0), 0);
    EXPECT_EQ(err.drawn(), "\rx                      500 --:--:-- ETA");
}

TEST(ProgressLine, BarFitsTheTerminal) {
    {
        captured_stderr err(60);
        auto state = started("x");
        EXPECT_EQ(draw_progress_line_at(state, T0 + 1, 0, 50, 100), 0);
        EXPECT_NE(err.drawn().find(" 50% |******      |    50"), std::string::npos);
    }
    captured_stderr err(50);
    auto state = started("x");
    draw_progress_line_at(state, T0 + 1, 0, 50, 100);
    EXPECT_EQ(err.drawn().find('|'), std::string::npos);
}

TEST(ProgressLine, StallIsShownAndLeftOutOfTheEstimate) {
    captured_stderr err;
    auto state = started("x");
    draw_progress_line_at(state, T0 + 1, 0, 10, 100);
    err.drawn();
    draw_progress_line_at(state, T0 + 6, 0, 10, 100);
    const std::string stalled = err.drawn();
    EXPECT_EQ(stalled.substr(stalled.size() - 14), "  - stalled -\n");
    // Progress again after 10 quiet seconds: the start moves forward by them,
    // so 20 bytes took 1 s and 80 more take 4 s.
    draw_progress_line_at(state, T0 + 11, 0, 20, 100);
    const std::string moving = err.drawn();
    EXPECT_EQ(moving.substr(moving.size() - 14), "  0:00:04 ETA\n");
}

TEST(ProgressLine, EstimateIsCapped) {
    captured_stderr err;
    auto state = started("x");
    draw_progress_line_at(state, T0 + 1, 0, 1, 10000000000ull);
    const std::string text = err.drawn();
    EXPECT_EQ(text.substr(text.size() - 14), "999:59:59 ETA\n");
}

TEST(ProgressLine, StartOffsetCountsAsTransferred) {
    captured_stderr err;
    auto state = started("x");
    // Resumed at 50 of 100, 25 more in 1 s: 25 to go take 1 s.
    draw_progress_line_at(state, T0 + 1, 50, 25, 100);
    const std::string text = err.drawn();
    EXPECT_NE(text.find(" 75% |"), std::string::npos) << text;
    EXPECT_NE(text.find("|    75  0:00:01 ETA"), std::string::npos) << text;
}

TEST(ProgressLine, HugeTotalWithLittleShownDoesNotDivideByZero) {
    captured_stderr err;
    auto state = started("x");
    EXPECT_EQ(draw_progress_line_at(state, T0 + 1, 0, 100, 1ull << 40), 1);
    EXPECT_NE(err.drawn().find("  0% "), std::string::npos);
}

} // namespace
