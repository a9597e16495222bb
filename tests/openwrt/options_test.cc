#include "agents/openwrt/config/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace agent {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(Options, ParsesFormsAndStopRules) {
  struct Case {
    std::vector<std::string_view> args;
    Outcome outcome;
    std::string config, state, error;
  };
  const std::vector<Case> cases = {
      {{}, Outcome::Run, "agent.json", "state.json", ""},
      {{"-config", "a.json"}, Outcome::Run, "a.json", "state.json", ""},
      {{"-config=a.json"}, Outcome::Run, "a.json", "state.json", ""},
      {{"--config", "a.json"}, Outcome::Run, "a.json", "state.json", ""},
      {{"--config=a.json", "--state=s"}, Outcome::Run, "a.json", "s", ""},
      {{"-config=", "-state", "s"}, Outcome::Run, "", "s", ""},
      {{"-config=x=y"}, Outcome::Run, "x=y", "state.json", ""},
      {{"-config", "a", "-config", "b"}, Outcome::Run, "b", "state.json", ""},
      {{"-config", "-state"}, Outcome::Run, "-state", "state.json", ""},
      {{"-state", "s.json", "extra", "-config", "other.json"},
       Outcome::Run,
       "agent.json",
       "s.json",
       ""},
      {{"-", "-config", "a"}, Outcome::Run, "agent.json", "state.json", ""},
      {{"--", "-config", "a"}, Outcome::Run, "agent.json", "state.json", ""},
      {{"-state", "s", "--", "-x"}, Outcome::Run, "agent.json", "s", ""},
      {{"-h"}, Outcome::Help, "", "", ""},
      {{"-help"}, Outcome::Help, "", "", ""},
      {{"--help"}, Outcome::Help, "", "", ""},
      {{"-h=1"}, Outcome::Help, "", "", ""},
      {{"-config", "a", "-h", "-x"}, Outcome::Help, "", "", ""},
      {{"-x"}, Outcome::Error, "", "", "flag provided but not defined: -x"},
      {{"--xyz=3"}, Outcome::Error, "", "", "flag provided but not defined: -xyz"},
      {{"-Config", "a"}, Outcome::Error, "", "", "flag provided but not defined: -Config"},
      {{"-config"}, Outcome::Error, "", "", "flag needs an argument: -config"},
      {{"-state", "s", "--state"}, Outcome::Error, "", "", "flag needs an argument: -state"},
      {{"---config"}, Outcome::Error, "", "", "bad flag syntax: ---config"},
      {{"-=a"}, Outcome::Error, "", "", "bad flag syntax: -=a"},
      {{"--=a"}, Outcome::Error, "", "", "bad flag syntax: --=a"},
      {{"-x", "-config"}, Outcome::Error, "", "", "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (auto a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    ParsedOptions p = parseOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(p.options.ConfigPath, c.config);
      EXPECT_EQ(p.options.StatePath, c.state);
    }
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Options, UsageText) {
  EXPECT_EQ(usageText("./openwrt-agent"),
            "Usage of ./openwrt-agent:\n"
            "  -config string\n"
            "    \tpath to agent config JSON (default \"agent.json\")\n"
            "  -state string\n"
            "    \tpath to resume-state JSON (default \"state.json\")\n");
}

}  // namespace
}  // namespace agent
