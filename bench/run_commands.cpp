// Times whole commands from spawn to exit, interleaved round by round, and prints their medians and ratios.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The child's environment is this process's environment, passed to posix_spawn unchanged.
extern char** environ;

namespace {

// argv[0] is the program path given after the name. millis holds only the times of successful runs
// after warm-up. failures counts every failed run, warm-up runs included.
struct Command {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> millis;
    std::size_t failures = 0;
};

// The defaults are 300 measured runs, 20 warm-up rounds and stdin from /dev/null. goal pairs a
// command name with the largest ratio to the baseline that counts as met.
struct Options {
    std::size_t runs = 300;
    std::size_t warmup = 20;
    std::string stdin_file = "/dev/null";
    std::optional<std::pair<std::string, double>> goal;
    std::vector<Command> commands;
};

constexpr std::string_view usage
    = "usage: run_commands [--runs N] [--warmup N] [--stdin FILE] [--goal NAME=RATIO]\n"
      "                    -- NAME PROGRAM [ARGS...] [-- NAME PROGRAM [ARGS...]]...\n"
      "The first command is the baseline of the ratios; PROGRAM is a path (no PATH search).\n";

// Flags before the first "--" are read as flag and value pairs. An unknown flag, or a flag that is
// the last argument, gives nullopt so that main prints the usage. A non-numeric count parses as 0:
// runs is then rejected below, while a warm-up of 0 is allowed.
std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        std::string value = argv[++i];
        if (arg == "--runs") {
            options.runs = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--warmup") {
            options.warmup = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--stdin") {
            options.stdin_file = value;
        } else if (arg == "--goal") {
            auto equals = value.find('=');
            if (equals == std::string::npos)
                return std::nullopt;
            // The ratio is the text after the first '=', so "fast=1.5" gives name "fast" and ratio
            // 1.5. Text that strtod cannot read gives a ratio of 0.
            options.goal = std::pair { value.substr(0, equals), std::strtod(value.c_str() + equals + 1, nullptr) };
        } else {
            return std::nullopt;
        }
    }
    // Each "--" opens a new command. The first word after it is the name and the rest is argv. The
    // first loop only stops early at a "--", so back() always has a command to refer to.
    for (; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            options.commands.emplace_back();
            continue;
        }
        Command& command = options.commands.back();
        if (command.name.empty())
            command.name = argv[i];
        else
            command.argv.emplace_back(argv[i]);
    }
    if (options.runs == 0 || options.commands.empty())
        return std::nullopt;
    // A command that has a name but no program is rejected, because time_one_run spawns argv[0].
    for (const auto& command : options.commands) {
        if (command.argv.empty())
            return std::nullopt;
    }
    return options;
}

// One run: wall time in milliseconds from the spawn call to the reaped exit, or
// nothing when the command could not start or did not exit with status 0.
std::optional<double> time_one_run(const Command& command, const std::string& stdin_file)
{
    std::vector<char*> argv;
    for (const auto& arg : command.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from the chosen file and stdout is discarded. stderr is inherited, so a child's
    // error messages still appear.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    // The clock starts before posix_spawn, so the cost of creating the process is part of each
    // time.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "run_commands: cannot start %s: %s\n", argv[0], std::strerror(error));
        return std::nullopt;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the end time is taken only after the
    // child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    auto end = std::chrono::steady_clock::now();
    // A child killed by a signal, or one that exits non-zero, counts as a failure and its time is
    // dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Interpolates linearly between neighbours in an ascending, non-empty vector. For example, with 4
// values and fraction 0.5, position is 1.5, so the result is the mean of sorted[1] and sorted[2].
double percentile(const std::vector<double>& sorted, double fraction)
{
    double position = fraction * static_cast<double>(sorted.size() - 1);
    auto below = static_cast<std::size_t>(position);
    std::size_t above = std::min(below + 1, sorted.size() - 1);
    double weight = position - static_cast<double>(below);
    return sorted[below] * (1 - weight) + sorted[above] * weight;
}

} // namespace

int main(int argc, char** argv)
{
    auto parsed = parse_options(argc, argv);
    if (!parsed) {
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        return 2;
    }
    Options& options = *parsed;
    auto& commands = options.commands;
    const std::size_t count = commands.size();

    // Each round runs every command once, starting one further along each time, so
    // no command always follows the same one.
    for (std::size_t round = 0; round < options.warmup + options.runs; ++round) {
        for (std::size_t k = 0; k < count; ++k) {
            // With three commands A, B and C, round 0 runs A B C, round 1 runs B C A, and round 2
            // runs C A B.
            Command& command = commands[(round + k) % count];
            auto millis = time_one_run(command, options.stdin_file);
            if (!millis)
                ++command.failures;
            else if (round >= options.warmup)
                command.millis.push_back(*millis);
        }
    }

    std::printf("%zu runs of each command, interleaved, after %zu warm-up rounds; %ld cores online\n", options.runs,
        options.warmup, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-10s %10s %10s %10s %10s %10s\n", "command", "median ms", "min", "p10", "p90", "mean");
    std::vector<double> medians;
    for (auto& command : commands) {
        auto& sorted = command.millis;
        std::sort(sorted.begin(), sorted.end());
        // A command with no successful runs gets median 0. That value is only a marker and makes
        // the ratio loop skip it.
        double median = sorted.empty() ? 0 : percentile(sorted, 0.5);
        medians.push_back(median);
        if (sorted.empty()) {
            std::printf("%-10s %10s\n", command.name.c_str(), "-");
            continue;
        }
        double sum = 0;
        for (double value : sorted)
            sum += value;
        std::printf("%-10s %10.3f %10.3f %10.3f %10.3f %10.3f\n", command.name.c_str(), median, sorted.front(),
            percentile(sorted, 0.1), percentile(sorted, 0.9), sum / static_cast<double>(sorted.size()));
    }
    const Command& baseline = commands.front();
    for (std::size_t k = 1; k < count; ++k) {
        // A ratio is printed only when both medians come from successful runs.
        if (medians[0] <= 0 || medians[k] <= 0)
            continue;
        double ratio = medians[k] / medians[0];
        std::printf("%s/%s: %.2fx", commands[k].name.c_str(), baseline.name.c_str(), ratio);
        // The goal is met when the ratio is at or under it. For example, a baseline of 10 ms and a
        // command at 15 ms give 1.50x, which meets a goal of 2.
        if (options.goal && options.goal->first == commands[k].name)
            std::printf(" (goal %.2fx: %s)", options.goal->second, ratio <= options.goal->second ? "met" : "not met");
        std::printf("\n");
    }

    bool failed = false;
    for (const auto& command : commands) {
        if (command.failures > 0) {
            std::printf("%s: %zu runs failed to start or exited non-zero\n", command.name.c_str(), command.failures);
            failed = true;
        }
    }
    // Any failure, even one during warm-up, makes the exit status 1.
    return failed ? 1 : 0;
}
