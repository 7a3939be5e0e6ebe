// The studio document model: records, lookups, change sets, graph walk and layouts.
#pragma once

#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/diff.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/id_map.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/studio/studio_state.hpp"
