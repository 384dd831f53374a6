// The one folder where the application keeps everything it stores.
#pragma once

#include <filesystem>

namespace korvel {

// Names the data directory and makes sure it exists.
//
// `KORVEL_DATA` is taken verbatim when set, even when empty (then every file
// lands in the current working directory). Otherwise `$XDG_DATA_HOME/korvel`
// when XDG_DATA_HOME is an absolute path, else `$HOME/.local/share/korvel`,
// else the relative `.local/share/korvel`. Missing folders are created with
// mode 0700; a failure to create is ignored and the path returned all the
// same. Nothing is cached: each call reads the environment again.
std::filesystem::path data_dir();

}  // namespace korvel
