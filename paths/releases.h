#pragma once
// The folders of a product's releases side by side, {CACHE_DIR}\<product>\<digest>, and the
// removal of older ones by an image built to keep only the few most recently started. Nothing
// here changes what a start does, prints or returns: every failure is silent.
#include <cstdint>

namespace paths {

// When keep is not 0 and the target folder, held already (see hold_target_directory), is a
// release folder: marks it as started now (its last-write time), so that no other start
// removes it as an older release.
void hold_release_folder(uint32_t keep);
// Starts removing, on a thread of its own, the folders of older releases beside the held one
// but the keep most recently started, the held one among them; the removal gives up after
// about two seconds and leaves the rest to a later start.
void start_removing_old_releases();
// Stops the removal after the step it is taking and waits for it.
void stop_removing_old_releases();

} // namespace paths
