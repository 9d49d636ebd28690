#include "description/ModelWorkers.h"

#include <QThreadPool>

namespace glintra {

QThreadPool& modelWorkers()
{
    // Never destroyed: its destructor would wait for a description that was abandoned.
    static QThreadPool* const pool = new QThreadPool;
    return *pool;
}

} // namespace glintra
