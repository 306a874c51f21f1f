#pragma once
// The title of the error box: what the person in front of it knows the program as.

namespace bootstrap {

// The product name from the image's version resource, else the executable's file name.
// Valid until the next call.
const wchar_t* error_dialog_title();

} // namespace bootstrap
