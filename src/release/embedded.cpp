// The release built into the program: cmake/Embed.cmake lays the build's bundle/ and keys/ into
// the tree plumtide::embedded::release().
#include "base/filetree.h"
#include "release/package.h"

namespace plumtide::embedded {
const base::FileTree& release();
}  // namespace plumtide::embedded

namespace plumtide::release {

const base::FileTree& EmbeddedReleaseTree() { return embedded::release(); }

Expected<TrustedKeys> TrustedReleaseKeys() { return TrustedReleaseKeysFrom(EmbeddedReleaseTree()); }

Expected<Package> LoadEmbedded(const TrustedKeys& keys) { return LoadFrom(EmbeddedReleaseTree(), keys); }

}  // namespace plumtide::release
