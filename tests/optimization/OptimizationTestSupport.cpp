/*
 * Forks and execs the child program named by GLINTRA_OPTIMIZE_FILE_CHILD, applies ChildLimits'
 * file-size limit and user switch in the child before exec, then waits for its exit status.
 */
#include "tests/optimization/OptimizationTestSupport.h"

#include <csignal>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glintra::test {

bool isRoot() { return ::geteuid() == 0; }

int runChild(const QStringList& arguments, const ChildLimits& limits)
{
    // argv is built before fork, so the child only sets limits and execs; storage owns the bytes
    // that the argv pointers point into.
    std::vector<QByteArray> storage { QByteArray(GLINTRA_OPTIMIZE_FILE_CHILD) };
    for (const QString& argument : arguments)
        storage.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (limits.fileSizeBytes) {
            ::signal(SIGXFSZ, limits.killedAtLimit ? SIG_DFL : SIG_IGN);
            const rlimit limit { static_cast<rlim_t>(*limits.fileSizeBytes),
                static_cast<rlim_t>(*limits.fileSizeBytes) };
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (limits.asOtherUser && ::geteuid() == 0) {
            // Groups are dropped first, because after setuid the process could no longer drop
            // them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(otherUserId) != 0 || ::setuid(otherUserId) != 0) ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // A killed child gives 128 plus the signal number, so SIGKILL gives 137; -1 means fork or
    // waitpid failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace glintra::test
