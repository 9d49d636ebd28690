#pragma once

#include <fstream>
#include <string>

namespace glintra::benchmarks {

// The high-water mark of this process's resident memory (VmHWM) in MB, which resetPeak() sets
// back to the current size.
inline double peakResidentMB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace glintra::benchmarks
