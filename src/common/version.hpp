// The program's version, fixed at build time.
#pragma once
#include <string_view>

namespace build {
// What `git describe` said of the source tree it was built from (a tag, the
// commits since it and the commit: "v1.2-3-gabc1234", or the bare commit
// when there is no tag, "-dirty" when it had changes), or the VERSION file
// of a tree without git.
std::string_view version();
}  // namespace build
