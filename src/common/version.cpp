// The version text, written into the build folder at every build.
#include "common/version.hpp"

namespace build {
std::string_view version() {
    static constexpr std::string_view text =
#include "version.inc"
        ;
    return text;
}
}  // namespace build
