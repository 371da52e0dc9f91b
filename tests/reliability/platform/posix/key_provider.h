// The registration of the keys' provider that CheckKeyCSP looks for: here
// the build tree's registry tree, laid out as an installation lays it out.
#pragma once

namespace corvane::reliability {

// Nothing to write: the tree is in place.
inline bool RegisterKeyProvider() { return true; }

}  // namespace corvane::reliability
