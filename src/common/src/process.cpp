/*
 * Runs a program to its end and collects its standard output and standard error as one text. The
 * child writes into a pipe that is read until it closes, and only then is the child waited for. A
 * failed start, a non-zero exit and death by a signal are all reported in the result's error, next
 * to the output gathered so far.
 */
#include "common/process.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace common {

namespace {

Error start_error(const std::string& program, int error_number)
{
    return Error("cannot start " + program + ": " + std::strerror(error_number));
}

} // namespace

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& argv)
{
    CommandResult result;
    int pipe_fds[2];
    // Close-on-exec, so programs that other threads start never hold our pipe open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.error = start_error(program, errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 are not close-on-exec, so the child keeps 1 and 2 while the pipe's
    // own descriptors close.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

    // These pointers refer to the strings in `argv`, which must include the program's own name as
    // first element. The null pointer marks the end of the list.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // Returns the error number rather than setting errno. `program` is used as a path; PATH is not
    // searched.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    // The write end is closed next: while this process held it, the read loop below would never
    // see the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        result.error = start_error(program, spawned);
        return result;
    }

    char buffer[4096];
    // Reading comes before waitpid, because a child that fills the pipe blocks until someone reads
    // and would never exit.
    while (true) {
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = Error(std::string("wait: ") + std::strerror(errno));
            return result;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        result.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status)) {
        // The first letter is lowered to fit the sentence: "Killed" gives "signal: killed".
        std::string name = ::strsignal(WTERMSIG(status));
        if (!name.empty())
            name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        result.error = Error("signal: " + name);
    }
    return result;
}

} // namespace common
