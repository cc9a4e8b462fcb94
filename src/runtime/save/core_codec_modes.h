// The per-thread codec modes under which the core record is written and
// read: the parse table, tokenizer, token bytes and original-token map as
// the placeholders of their own sections.
#pragma once

#include "quenlor/glr/table/compact.h"
#include "quenlor/lexer/tokenizer/tokenizer_codec.h"
#include "quenlor/vocab/original_token_map.h"
#include "quenlor/vocab/packed_token_bytes.h"

namespace quenlor::runtime::save {

// Set for one encode or decode and restored on every exit.
class CoreCodecModes {
 public:
  CoreCodecModes()
      : glr_(glr::artifact_serde::set_external_serde(true)),
        compact_(true),
        external_(true),
        token_bytes_(vocab::token_bytes_serde()),
        original_map_(vocab::original_token_map_serde()) {
    vocab::TokenBytesSerde& tb = vocab::token_bytes_serde();
    tb.packed = true;
    tb.external = true;
    vocab::OriginalTokenMapSerde& om = vocab::original_token_map_serde();
    om.packed = true;
    om.external = true;
  }
  ~CoreCodecModes() {
    vocab::TokenBytesSerde& tb = vocab::token_bytes_serde();
    tb.packed = token_bytes_.packed;
    tb.external = token_bytes_.external;
    vocab::original_token_map_serde() = original_map_;
    glr::artifact_serde::set_external_serde(glr_);
  }
  CoreCodecModes(const CoreCodecModes&) = delete;
  CoreCodecModes& operator=(const CoreCodecModes&) = delete;

 private:
  bool glr_;
  lexer::CompactArtifactSerdeGuard compact_;
  lexer::ExternalArtifactSerdeGuard external_;
  vocab::TokenBytesSerde token_bytes_;
  vocab::OriginalTokenMapSerde original_map_;
};

}  // namespace quenlor::runtime::save
