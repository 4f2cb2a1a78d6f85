/*
 * Spawns child programs with an exact argument list and environment and collects what they write.
 * run_process connects standard output and error to close-on-exec pipes and polls both until they
 * close, the deadline passes or the stop condition holds; then it reaps the child. Every
 * environment built here carries this process's sanitizer options unless the caller sets them.
 * plain_env_args builds the same environment as arguments for env, and child_output quotes
 * collected text for messages.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quorvex::test {

namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

// Close-on-exec keeps these ends out of any other child started meanwhile, where a held write end
// would keep a read from ever seeing end of file. The dup2 onto 1 and 2 in the child leaves those
// copies open.
Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    return Pipe{fds[0], fds[1]};
}

// The caller's variables, then each sanitizer option of this process that
// they do not set. A caller that sets one means its own value, both where the
// entries become the environment itself and where `env` reads them in order
// and the last of a name would win.
std::vector<std::string> with_sanitizer_options(std::vector<std::string> variables) {
    for (auto& option : sanitizer_options()) {
        // The name keeps its '=', so "ASAN_OPTIONS_X=1" does not count as setting ASAN_OPTIONS.
        // "ASAN_OPTIONS=detect_leaks=0" does count, and keeps this process's value out.
        const std::string_view name(option.data(), option.find('=') + 1);
        const bool set = std::any_of(variables.begin(), variables.end(),
                                     [&](const std::string& entry) { return entry.starts_with(name); });
        if (!set) variables.push_back(std::move(option));
    }
    return variables;
}

// The pointers point into texts, which must outlive them unchanged. The final null ends the list,
// as posix_spawn requires.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string own_executable() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    return std::string(path, static_cast<std::size_t>(n));
}

std::vector<std::string> sanitizer_options() {
    std::vector<std::string> options;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) options.push_back(std::string(name) + "=" + value);
    }
    return options;
}

std::vector<std::string> plain_env_args(const std::vector<std::string>& variables, const std::string& program) {
    // -i makes env start from an empty environment. For example, {"A=1"} and "/bin/x" give {"-i",
    // "A=1", the sanitizer entries not set, "/bin/x"}.
    std::vector<std::string> args{"-i"};
    for (auto& variable : with_sanitizer_options(variables)) args.push_back(std::move(variable));
    args.push_back(program);
    return args;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment, std::chrono::milliseconds time_limit,
                          const StopCondition& stop_when) {
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = with_sanitizer_options(environment);
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env_texts);

    const Pipe out = make_pipe();
    const Pipe err = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads it sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so program must be a path. It returns the error number
    // instead of setting errno.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends so that the pipes reach end of file once the child closes
    // its own.
    close(out.write_end);
    close(err.write_end);
    if (spawned != 0) {
        close(out.read_end);
        close(err.read_end);
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawned));
    }

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::array<pollfd, 2> fds{pollfd{out.read_end, POLLIN, 0}, pollfd{err.read_end, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed and the loop is left at once.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                // The condition sees all output so far after every chunk and fires at most once.
                // After the kill, the loop keeps reading until both pipes close.
                if (!result.stopped && stop_when && stop_when(result.out, result.err)) {
                    result.stopped = true;
                    kill(pid, SIGKILL);
                }
            } else if (n == 0 || errno != EINTR) {
                // A pipe that hung up reads 0 and is closed; so is one whose read fails with
                // anything but EINTR.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // Only pipes still open after a time-out or a poll error are closed here.
    for (const auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }

    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal, including by the stop condition or the time-out, keeps
    // exit_status at -1.
    if (!result.timed_out && WIFEXITED(wait_status)) result.exit_status = WEXITSTATUS(wait_status);
    return result;
}

std::string child_output(std::string_view text) {
    std::string quoted;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        quoted.append("child| ").append(line).push_back('\n');
        // Both "a\nb" and "a\nb\n" give "child| a\nchild| b\n", and empty text gives empty text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return quoted;
}

}  // namespace quorvex::test
