#include "quenlor/artifact_bytes/backing.h"

#include <utility>

namespace quenlor::artifact_bytes {

std::shared_ptr<const ArtifactBacking> ArtifactBacking::from_vector(std::vector<std::uint8_t> bytes) {
  auto backing = std::make_shared<ArtifactBacking>();
  backing->owned_ = std::move(bytes);
  backing->view_ = backing->owned_;
  return backing;
}

std::shared_ptr<const ArtifactBacking> ArtifactBacking::borrowed(std::span<const std::uint8_t> bytes,
                                                                 std::shared_ptr<const void> keepalive) {
  auto backing = std::make_shared<ArtifactBacking>();
  backing->keepalive_ = std::move(keepalive);
  backing->view_ = bytes;
  return backing;
}

}  // namespace quenlor::artifact_bytes
