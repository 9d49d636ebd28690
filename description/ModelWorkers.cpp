#include "description/ModelWorkers.h"

#include <QThreadPool>

namespace glintra {

QThreadPool& modelWorkers()
{
    // Never destroyed: its destructor would wait for a description that was abandoned.
    static QThreadPool* const pool = [] {
        auto* workers = new QThreadPool;
        // Its threads never expire: a thread's share of the model's state (oneDNN's primitives and
        // stream, the kernels' workspaces), made by the load's warm-up, would go with it, and the
        // next description, minutes later, would make it again.
        workers->setExpiryTimeout(-1);
        return workers;
    }();
    return *pool;
}

} // namespace glintra
