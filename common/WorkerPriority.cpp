#include "common/WorkerPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace glintra {
namespace {

// Five nice levels weigh about a third as much as the GUI thread under the kernel's
// fair scheduler: workers still take every CPU the GUI thread leaves free.
constexpr int workerNiceIncrement = 5;
constexpr int lowestPriority = 19;

} // namespace

void lowerWorkerPriority()
{
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    // On Linux the nice value belongs to the thread whose id is given.
    const id_t thread = static_cast<id_t>(gettid());
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) return;
    // Failing leaves the thread as it was: the work itself is unaffected.
    setpriority(PRIO_PROCESS, thread, std::min(lowestPriority, current + workerNiceIncrement));
}

} // namespace glintra
