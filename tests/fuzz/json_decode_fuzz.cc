// The strict JSON layer with everything built on it: the syntax check, the
// configuration and state decoders and the EVE alert decoder. Properties:
//  - no crash, leak or undefined behaviour on any bytes;
//  - the syntax check agrees with Boost.JSON's strict parser wherever the two
//    rule sets are the same (valid UTF-8, no escaped lone surrogates);
//  - a syntax error fails every decoder with that same message, and leaves the
//    state offset unset;
//  - decoded texts are always valid UTF-8.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <string>

#include "agents/common/json/json_decode.h"
#include "agents/common/suricata/suricata.h"
#include "agents/openwrt/config/config.h"
#include "agents/openwrt/state/state.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using agent::fuzz::asText;
using agent::fuzz::fail;
using agent::fuzz::require;
using agent::fuzz::validUTF8;

// True when the text holds a \u escape in the surrogate range, which the
// agent turns into U+FFFD when unpaired and Boost.JSON 1.81 refuses.
bool hasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
    ++i;  // skip the escaped character, so "\\\\ud800" is not taken for one
  }
  return false;
}

void checkDecodedText(const std::string& s, std::string_view input) {
  require(validUTF8(s), "a decoded text is not valid UTF-8", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = asText(data, size);
  const auto valid = agent::json::Validate(text);
  const agent::Error syntax = valid ? agent::Error() : valid.error();

  boost::json::parse_options strict;
  strict.max_depth = 5000;  // well inside the agent's own limit
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec, {}, strict);
  if (!ec && syntax)
    fail("Boost.JSON accepts what the syntax check refuses: " + syntax.message(), text);
  if (ec && !syntax && validUTF8(text) && !hasSurrogateEscape(text) &&
      ec != boost::json::error::too_deep && ec != boost::json::error::exponent_overflow)
    fail("the syntax check accepts what Boost.JSON refuses: " + ec.message(), text);

  if (valid) {
    agent::json::Reader r(*valid);
    r.Skip();
  }

  auto cfg = agent::decodeConfig(text, "agent.json");
  if (syntax) {
    require(!cfg && cfg.error().message() == "parsing config agent.json: " + syntax.message(),
            "a syntax error does not fail the configuration with its message", text);
  } else if (cfg) {
    for (const std::string* s :
         {&cfg->ServerURL, &cfg->APIKey, &cfg->AgentID, &cfg->CACertPath, &cfg->SuricataEvePath})
      checkDecodedText(*s, text);
    require(cfg->BatchSize >= 1 && cfg->BatchSize <= agent::kMaxBatchSize &&
                cfg->BatchIntervalSecs > 0 && cfg->HeartbeatIntervalSecs > 0 &&
                cfg->LogreadSkipFwAccept.has_value(),
            "a loaded configuration is not complete", text);
  }

  const agent::state st = agent::decodeState(text);
  if (syntax) require(st.SuricataOffset == -1, "a broken state file yields an offset", text);

  auto alert = agent::decodeSuricataAlert(text);
  if (syntax) require(!alert, "a broken EVE line decodes", text);
  if (alert) {
    for (const std::string* s :
         {&alert->Timestamp, &alert->EventType, &alert->SrcIP, &alert->DestIP, &alert->Proto,
          &alert->AppProto, &alert->Alert.Action, &alert->Alert.Signature, &alert->Alert.Category})
      checkDecodedText(*s, text);
    for (const auto& s : alert->Alert.Metadata.MitreTechniqueID) checkDecodedText(s, text);
    for (const auto& s : alert->Alert.Metadata.MitreTacticName) checkDecodedText(s, text);
  }
  return 0;
}
