#pragma once
// The message box of images built with --error-dialog: the one place the runtime shows a
// window other than the splash, and loads the window library for it.

namespace bootstrap {

// Takes the splash window down and shows the text in a message box with an error icon,
// titled with the product name from the image's version resource, else the executable's
// file name; returns when the user has closed it.
void show_error_dialog(const wchar_t* text);

// The box's title, as show_error_dialog gives it. Valid until the next call.
const wchar_t* error_dialog_title();

} // namespace bootstrap
