#pragma once

namespace splash {

// Creates the empty splash feedback file that the child deletes to take the window down.
void create_splash_feedback_file();
// True once no further polling is needed; destroys the window when the file is gone.
bool poll_splash_feedback();

} // namespace splash
