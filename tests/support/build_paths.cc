/*
 * Returns the path constants that the build defines, as strings.
 */
#include "tests/support/build_paths.h"

namespace norvo::test {

std::string norvoBinary() { return NORVO_BINARY; }

std::string sourceDir() { return NORVO_SOURCE_DIR; }

}  // namespace norvo::test
