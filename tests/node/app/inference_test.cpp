#include "node/app/inference.h"

#include <gtest/gtest.h>

#include <thread>

using namespace talmyr;
using namespace talmyr::node;

TEST(IdleInferenceManager, StartEndsOnStopOrContext) {
  auto m = newIdleInferenceManager("");
  EXPECT_FALSE(m->Healthy());
  std::optional<core::Error> err;
  std::thread t([&] { err = m->Start(core::Context::background()); });
  m->Stop();
  t.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "context canceled");

  // Stop before Start, and Stop without Start, are both safe.
  auto early = newIdleInferenceManager("/tmp/x");
  early->Stop();
  EXPECT_TRUE(early->Start(core::Context::background()));
  newIdleInferenceManager("")->Stop();

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  EXPECT_TRUE(core::is(*newIdleInferenceManager("")->Start(ctx), core::errCanceled));
}
