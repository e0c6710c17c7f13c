/*
 * Builds the version line by literal concatenation, so ZUNDERVIK_VERSION must be a string literal.
 */
#include "command_help.h"

namespace zundervik {

const char* versionText() { return "zundervik " ZUNDERVIK_VERSION "\n"; }

}  // namespace zundervik
