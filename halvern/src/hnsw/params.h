// The index's configuration, copied whole into an index when it is created.
#pragma once

#include <cstdint>

namespace halvern {

struct HNSWParams {
    std::uint64_t m;                // degree bound of a node's list on every layer above 0 (> 0)
    std::uint64_t m_max;            // degree bound of a node's list on layer 0 (> 0)
    double level_multiplier;        // scale of the random level draw; any value
    std::uint64_t ef_construction;  // beam width of the searches that build the graph; any value
};

}  // namespace halvern
