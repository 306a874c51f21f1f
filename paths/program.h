#pragma once

namespace paths {

const wchar_t* get_program_path();
const wchar_t* get_program_directory();
// The target directory buffer (4096 units), filled by the main sequence.
wchar_t* target_directory();
void make_target_directory_absolute();

} // namespace paths
