// Replacing a file's contents so that a reader, or a restart after a crash, sees either the old
// contents or the new ones, never a mix.
//
// The new contents go to "<path>.tmp" in the same directory, are synced, renamed over path, and
// the directory is synced so the rename itself survives a power cut. Callers that may write the
// same path from several threads serialise their calls (the temporary name is fixed, so that a
// crash leaves at most one stray file behind, which the next write replaces).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo {

// On failure the error names the step and the file, e.g.
// `renaming "/var/lib/x.json.tmp": Permission denied`; the old contents stay in place.
Status writeFileAtomically(const std::string& path, std::string_view contents, int mode = 0600);

// The whole file; nullopt when it does not exist. Other failures read like
// `reading "/var/lib/x.json": Is a directory`.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

}  // namespace norvo
