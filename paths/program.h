#pragma once

namespace paths {

const wchar_t* get_program_path();
const wchar_t* get_program_directory();
// The target directory buffer (4096 units), filled by the main sequence.
wchar_t* target_directory();
void make_target_directory_absolute();
// The target directory, "\" and name into path (4096 units); false, with path unchanged,
// when that does not fit.
bool compose_target_path(wchar_t* path, const wchar_t* name);

} // namespace paths
