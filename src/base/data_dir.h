// The one folder where the application keeps everything it stores.
#pragma once

#include <filesystem>

#include "base/result.h"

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

// Claims the data directory for this process until it ends: an advisory
// lock (flock) on the file "korvel.lock" in it, which holds the owner's
// process id. Only the desktop application claims it, since it is the one
// writer; the read-only modes never do. Fails, claiming nothing, with "Korvel
// is already running on <dir> (process <pid>), perhaps in another login.
// Quit it there first." when another process holds it ("another process"
// when its id cannot be read), or, when the lock file cannot be made or
// locked, with "Korvel cannot keep its data in <dir> (<the file's own
// error>). Make sure that folder can be written, then start Korvel again."
[[nodiscard]] Status claim_data_dir();

}  // namespace korvel
