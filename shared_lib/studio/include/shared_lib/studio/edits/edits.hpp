// Every edit of the studio document: the mutations of `SourceGraph` and `StudioState`
// (declared in their classes), their result records, the overlay helpers and the checks made
// on received edit records.
#pragma once

#include "shared_lib/studio/edits/checks.hpp"
#include "shared_lib/studio/edits/overlays.hpp"
#include "shared_lib/studio/edits/results.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"
