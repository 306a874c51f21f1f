#pragma once
// The message box of images built with --error-dialog: the one place the runtime shows a
// window other than the splash, and loads the window library for it.

namespace base {

// Shows the text in a message box with an error icon and the title, above the splash window
// if that is still up; returns when the user has closed it.
void show_error_dialog(const wchar_t* text, const wchar_t* title);

} // namespace base
