// Where the test programs find the built norvo binary and the source tree.
//
// The paths are compile definitions of build_paths.cc alone, so that every other test unit
// compiles the same in any checkout and cached compilations carry over between folders.
// Thread-safe: plain functions returning constants.
#pragma once

#include <string>

namespace norvo::test {

// The absolute path of the norvo binary built beside the tests.
std::string norvoBinary();
// The absolute path of the source tree's top directory.
std::string sourceDir();

}  // namespace norvo::test
