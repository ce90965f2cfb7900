/*
 * Feeds sequences of signals to the rules a worker follows and compares each decision with a
 * table. No signal is really sent: a WorkerSignal carries number, sender and value, so any order
 * and sender can be tried. The rules remember what came before, so a row's steps must run in order
 * on one WorkerSignalRules object.
 */
#include "core/server/worker_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <vector>

namespace mervane {
namespace {

using Action = WorkerSignalDecision::Action;
constexpr pid_t kMaster = 4242;
constexpr pid_t kOther = 777;

struct Step {
  WorkerSignal signal;
  Action action;
  // Compared only when the action is Replace.
  bool successor = false;
};

struct Row {
  const char* name;
  // Empty for a worker that runs without a master.
  std::optional<pid_t> master;
  std::vector<Step> steps;
};

// The sender defaults to a process that is not the master. The plain stops in the table thus show
// that a stop is taken from such a sender, while SIGUSR2 acts only when it comes from kMaster.
WorkerSignal sig(int signo, pid_t sender = kOther, int value = 0) { return WorkerSignal{signo, sender, value}; }

TEST(WorkerSignalRules, DecideEachSignalByWhatCameBefore) {
  const Row rows[] = {
      {"master: the group's SIGTERM and the master's are one stop",
       kMaster,
       {{sig(SIGTERM, kOther), Action::Stop}, {sig(SIGTERM, kMaster), Action::Ignore}, {sig(SIGQUIT), Action::Ignore}}},
      {"master: SIGINT never stops a worker", kMaster, {{sig(SIGINT), Action::Ignore}, {sig(SIGINT), Action::Ignore}}},
      {"master: SIGQUIT stops as SIGTERM does", kMaster, {{sig(SIGQUIT), Action::Stop}, {sig(SIGTERM), Action::Ignore}}},
      {"master: replaced with a successor, then stopped once",
       kMaster,
       {{sig(SIGUSR2, kMaster, 1), Action::Replace, true},
        {sig(SIGUSR2, kMaster, 1), Action::Ignore},
        {sig(SIGTERM), Action::Stop},
        {sig(SIGTERM), Action::Ignore}}},
      {"master: retired without a successor", kMaster, {{sig(SIGUSR2, kMaster, 0), Action::Replace, false}}},
      {"master: an unknown value counts as no successor", kMaster, {{sig(SIGUSR2, kMaster, 7), Action::Replace, false}}},
      {"master: SIGUSR2 from another process is ignored",
       kMaster,
       {{sig(SIGUSR2, kOther, 1), Action::Ignore}, {sig(SIGUSR2, 0, 1), Action::Ignore},
        {sig(SIGUSR2, kMaster, 1), Action::Replace, true}}},
      {"master: no replacement once stopping", kMaster, {{sig(SIGTERM), Action::Stop}, {sig(SIGUSR2, kMaster, 1), Action::Ignore}}},
      {"alone: the first signal stops, the next hurries",
       std::nullopt,
       {{sig(SIGINT), Action::Stop}, {sig(SIGTERM), Action::Hurry}, {sig(SIGQUIT), Action::Hurry}}},
      {"alone: SIGUSR2 is ignored", std::nullopt, {{sig(SIGUSR2, kMaster, 1), Action::Ignore}, {sig(SIGTERM), Action::Stop}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh object for each row, as a stop in one row would change the answers in the next.
    // Alone, for example, SIGINT gives Stop and the SIGTERM after it gives Hurry.
    WorkerSignalRules rules(row.master);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = row.steps[i];
      const WorkerSignalDecision d = rules.on(step.signal);
      EXPECT_EQ(d.action, step.action) << d.text;
      if (step.action == Action::Replace) {
        EXPECT_EQ(d.successor, step.successor);
      }
      // Ignored signals must have a text as well.
      EXPECT_FALSE(d.text.empty());
    }
  }
}

TEST(WorkerSignalRules, AForeignReplacementIsLoggedAsAWarning) {
  WorkerSignalRules rules(kMaster);
  const WorkerSignalDecision d = rules.on(sig(SIGUSR2, kOther, 1));
  EXPECT_TRUE(d.warn);
  // The text has to contain the sender's pid, here 777.
  EXPECT_NE(d.text.find(std::to_string(kOther)), std::string::npos) << d.text;
  EXPECT_FALSE(rules.on(sig(SIGTERM)).warn);
}

}  // namespace
}  // namespace mervane
