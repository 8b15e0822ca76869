// The composition root's connections between the node's parts and the packages.
#include "node/app/wiring.h"

#include <gtest/gtest.h>

#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::node;

TEST(Wiring, HealthReportReadsTheImageRuntimeChecks) {
  testsupport::ScratchDir dir;
  dir.write("bin/talmyr-image-runtime", "#!/bin/sh\n", 0755);
  const core::Getenv env = core::mapGetenv({{"TALMYR_IMAGE_RUNTIME_ROOT", dir.file("root")},
                                            {"PATH", dir.file("bin")},
                                            {"HOME", dir.file("home")},
                                            {"ProgramFiles", dir.file("pf")}});
  hw::CapSet fast;
  fast.GPUModel = "NVIDIA RTX";
  fast.VRAMBytes = std::uint64_t{16384} << 20;

  HealthDeps deps;
  useImageModelChecks(deps, env);
  ASSERT_TRUE(deps.imageReady && deps.imagePreparing && deps.imageEligible);
  // A helper and no ready cache: eligible to prepare, not ready, not preparing.
  EXPECT_FALSE(deps.imageReady(100, true, fast));
  EXPECT_TRUE(deps.imageEligible(100, true, fast));
  EXPECT_FALSE(deps.imagePreparing(100, true, fast));
  dir.write("root/.model-flux2-klein-warming", "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(deps.imagePreparing(100, true, fast));
  // With the cache ready: ready, no longer eligible to prepare.
  dir.write("root/.model-flux2-klein-ready-v2", "ok");
  EXPECT_TRUE(deps.imageReady(100, true, fast));
  EXPECT_FALSE(deps.imageEligible(100, true, fast));
}
