/*
 * Tests DeviceState, which holds the current sensor handle, against the fsim simulator. Each test
 * starts from a reset simulator with one registered device and an initialised library. The tests
 * check three things: storing a handle marks the state found and alive and raises a generation
 * counter; clearing closes the stored handle once and keeps the generation; clearing an empty or
 * already cleared state closes nothing.
 */
#include "core/device_state.h"

#include <gtest/gtest.h>

#include "ferolt_sim.h"

namespace ferolt {
namespace {

class DeviceStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsim::reset();
    device_ = fsim::addDevice("/dev/hidraw3");
    // initLibrary returns an empty optional on success, so a returned error stops the set-up here.
    ASSERT_FALSE(initLibrary().has_value());
  }

  SensorHandle open() {
    Result<SensorHandle> opened = openSensor("/dev/hidraw3");
    EXPECT_TRUE(opened.ok());
    // On a failed open the EXPECT above records the failure and nullptr is returned, so the test
    // goes on with an empty handle.
    return opened ? opened.value() : nullptr;
  }

  int device_ = 0;
};

TEST_F(DeviceStateTest, NewStateHoldsNoSensor) {
  DeviceState state;
  const DeviceView view = state.getDevice();
  EXPECT_EQ(view.dev, nullptr);
  EXPECT_FALSE(view.found);
  EXPECT_FALSE(state.isAlive());
  EXPECT_EQ(state.getGeneration(), 0u);
}

TEST_F(DeviceStateTest, GenerationCountsStoredConnectionsAndSurvivesClears) {
  DeviceState state;
  const SensorHandle first = open();
  state.setDevice(first);
  EXPECT_EQ(state.getDevice().dev, first);
  EXPECT_TRUE(state.getDevice().found);
  EXPECT_TRUE(state.isAlive());
  EXPECT_EQ(state.getGeneration(), 1u);

  state.clearDevice();
  EXPECT_EQ(state.getDevice().dev, nullptr);
  EXPECT_FALSE(state.getDevice().found);
  EXPECT_FALSE(state.isAlive());
  // The generation counts calls to setDevice, not live connections, so clearing leaves it at 1.
  EXPECT_EQ(state.getGeneration(), 1u);
  EXPECT_EQ(fsim::counters().closes, 1);

  state.setDevice(open());
  EXPECT_TRUE(state.isAlive());
  EXPECT_EQ(state.getGeneration(), 2u);
  state.clearDevice();

  const fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.opens, 2);
  EXPECT_EQ(c.closes, 2);
  // badCloses at 0 shows that neither clear closed a handle the simulator did not know or had
  // already closed.
  EXPECT_EQ(c.badCloses, 0);
}

TEST_F(DeviceStateTest, SecondClearClosesNothing) {
  DeviceState state;
  state.setDevice(open());
  state.clearDevice();
  state.clearDevice();
  const fsim::Counters c = fsim::counters();
  // closes staying at 1 shows the first clear forgot the handle it closed.
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(c.badCloses, 0);
  EXPECT_EQ(c.openHandles, 0);
  EXPECT_EQ(state.getGeneration(), 1u);
  EXPECT_FALSE(state.isAlive());
}

TEST_F(DeviceStateTest, ClearOfEmptyStateClosesNothing) {
  DeviceState state;
  state.clearDevice();
  EXPECT_EQ(fsim::counters().closes, 0);
  EXPECT_EQ(fsim::counters().badCloses, 0);
  EXPECT_EQ(state.getGeneration(), 0u);
}

}  // namespace
}  // namespace ferolt
