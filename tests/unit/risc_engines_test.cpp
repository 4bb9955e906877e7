// The engines against each other: seeded random programs run on a machine
// with the reference engine and one with the threaded (or the translating)
// engine, compared after every run in everything the guest and the host can see.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "engine-twins.h"
#include "guest-gen.h"
#include "risc.h"

namespace {

constexpr uint64_t SEEDS = 300;

void agree_on_random_programs(RISC_Engine other) {
  std::array<bool, 4> seen = {};  // the ways a run ended, by RISC_Stop
  for (uint64_t seed = 1; seed <= SEEDS; seed++) {
    support::GuestCase c = support::make_guest_case(seed);
    ASSERT_TRUE(c.errors.empty()) << "seed " << seed << ": the generator wrote bad assembler:\n" << c.errors;
    support::Twins twins(RISC_Engine::REFERENCE, other, seed, c.stop_one_in);
    ASSERT_TRUE(twins.ok());
    bool installed = true;
    twins.each([&](RISC *r) { installed = installed && support::install_guest(r, c); });
    ASSERT_TRUE(installed) << "seed " << seed;
    for (size_t k = 0; k < c.steps.size(); k++) {
      const support::HostStep &step = c.steps[k];
      twins.each([&](RISC *r) { support::host_step(r, step); });
      std::string diff = twins.run(step.budget);
      if (diff.empty() && step.read_damage) diff = twins.read_damage();
      ASSERT_TRUE(diff.empty()) << "seed " << seed << ", run " << k << ": " << diff;
      seen[static_cast<size_t>(twins.last().reason)] = true;
    }
  }
  // The programs reach every way a run can end.
  for (RISC_Stop s : {RISC_Stop::BUDGET, RISC_Stop::IDLE, RISC_Stop::VOID, RISC_Stop::REQUESTED}) {
    EXPECT_TRUE(seen[static_cast<size_t>(s)]) << risc_stop_name(s);
  }
}

TEST(Engines, AgreeOnRandomPrograms) { agree_on_random_programs(RISC_Engine::THREADED); }

TEST(Engines, TranslatorAgreesOnRandomPrograms) { agree_on_random_programs(RISC_Engine::JIT); }

}  // namespace
