// The global adapter's pause and resume with their bookkeeping, its PnP requests, and an adapter
// that is not the global one, which presents only its own address.
#include <gtest/gtest.h>

#include <cstring>

#include "io_fixture.h"
#include "miniport/miniport.h"

namespace {

using host::Direction;
using iotest::Cdb;
using iotest::Rig;
using iotest::RigOptions;

uint32_t OnTheLoop(Rig& rig, uint32_t (*call)(uint32_t), uint32_t flag) {
  uint32_t result = 0;
  rig.loop().RunOn(0, DISPATCH_LEVEL, [&] { result = call(flag); });
  return result;
}

TEST(Adapter, PausesAreRetriedAndAFailedResumeIsRetriedByTheTick) {
  Rig rig(iotest::OneStripedArray());
  storport::Script& script = storport::Port::Of(rig.server()).script();
  script.fail_pause = 6;  // the first try and five more
  EXPECT_EQ(OnTheLoop(rig, TVPauseAdapter, 0), 0u);
  EXPECT_FALSE(rig.adapter().Paused());
  EXPECT_EQ(TV_AdapterPaused, 0u);
  script.fail_pause = 5;
  EXPECT_EQ(OnTheLoop(rig, TVPauseAdapter, 0), 1u);
  EXPECT_TRUE(rig.adapter().Paused());
  EXPECT_EQ(TV_AdapterPaused, 1u);
  EXPECT_EQ(TV_AdapterResumePending, 1u);

  // A resume that does not own the pause leaves it; the owned one that fails is retried.
  EXPECT_EQ(OnTheLoop(rig, TVResumeAdapter, 1), 0u);
  EXPECT_TRUE(rig.adapter().Paused());
  script.fail_resume = 1;
  EXPECT_EQ(OnTheLoop(rig, TVResumeAdapter, 0), 0u);
  EXPECT_EQ(TV_AdapterResumeFailed, 1u);
  EXPECT_TRUE(rig.adapter().Paused());
  rig.loop().RunFor(100000);
  EXPECT_FALSE(rig.adapter().Paused());
  EXPECT_EQ(TV_AdapterPaused, 0u);
  EXPECT_EQ(TV_AdapterResumeFailed, 0u);
  EXPECT_EQ(TV_AdapterResumePending, 0u);
}

TEST(Adapter, PnpRequestsOfTheAdapter) {
  Rig rig(iotest::OneStripedArray());
  struct Case {
    const char* name;
    STOR_PNP_ACTION action;
    storport::SrbForm form;
    uint8_t status;
  };
  const Case cases[] = {
      {"start", StorStartDevice, storport::SrbForm::kExtended, SRB_STATUS_SUCCESS},
      {"filter resources", StorFilterResourceRequirements, storport::SrbForm::kExtended, SRB_STATUS_SUCCESS},
      {"query capabilities", StorQueryCapabilities, storport::SrbForm::kExtended, SRB_STATUS_SUCCESS},
      {"another action", StorQueryResourceRequirements, storport::SrbForm::kExtended, SRB_STATUS_INVALID_REQUEST},
      {"a classic request", StorStartDevice, storport::SrbForm::kClassic, SRB_STATUS_INVALID_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[16];
    memset(buffer, 0xCC, sizeof buffer);
    storport::Request r;
    r.function = SRB_FUNCTION_PNP;
    r.pnp_action = c.action;
    r.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    r.form = c.form;
    r.data = buffer;
    r.data_length = 8;
    r.buffer_size = sizeof buffer;
    host::Result result = rig.host().SendRequest(rig.adapter(), r);
    EXPECT_EQ(SRB_STATUS(result.srb_status), c.status);
    if (c.action == StorQueryCapabilities) {
      EXPECT_EQ(buffer[0], 1);
      for (int i = 1; i < 8; i++) EXPECT_EQ(buffer[i], 0);
      EXPECT_EQ(buffer[8], 0xCC);
    }
  }
  // A stop of the global adapter: it takes no requests until it is started again.
  storport::Request stop;
  stop.function = SRB_FUNCTION_PNP;
  stop.pnp_action = StorStopDevice;
  stop.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
  EXPECT_TRUE(rig.host().SendRequest(rig.adapter(), stop).ok());
  EXPECT_EQ(TV_AdapterRestartPending, 1u);
  std::vector<uint8_t> data(512);
  host::Result busy = iotest::Send(rig, {TV_PATH_ARRAYS, 2, 0}, iotest::ReadWrite(false, false, 0, 1), Direction::kIn,
                                   data.data(), 512);
  EXPECT_EQ(SRB_STATUS(busy.srb_status), SRB_STATUS_BUSY);
  TV_GlobalDeviceExtension->Ready = 1;  // as the restart that follows would
  TV_AdapterRestartPending = 0;
}

TEST(Adapter, AnotherAdapterPresentsOnlyItsOwnAddress) {
  RigOptions o = iotest::OneStripedArray();
  // A platform of three HBAs with two present: the core starts after the all-found time.
  o.hbaIds = "vendor=0x8086 device=0x1BA6 subvendor=0x1E7A subsystem=0x0A2D";
  o.extraLines = "ahci name=hba1 vendor=0x8086 device=0x1BA6 subvendor=0x1E7A subsystem=0x0A2D driver=" +
                 std::string(mptest::kDriver) + "\n  sata controller=hba1 port=0 size=16M serial=OTHER0\n";
  Rig rig(o);
  storport::Adapter* other = storport::Port::Of(rig.server()).Find("hba1");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(static_cast<void*>(TV_GlobalDeviceExtension), other->extension());
  uint8_t buffer[64];
  auto send = [&](storport::Address to, const std::vector<uint8_t>& cdb, uint32_t length) {
    host::Command c;
    c.cdb = cdb;
    c.direction = length ? Direction::kIn : Direction::kNone;
    c.data = length ? buffer : nullptr;
    c.length = length;
    c.retry_busy = false;
    return rig.host().Send(*other, to, c);
  };
  // TEST UNIT READY waits for the adapter's timer; INQUIRY finds no device; REPORT LUNS one LUN.
  const kern::Micros before = rig.loop().Now();
  EXPECT_TRUE(send({0, 0, 0}, Cdb({SCSIOP_TEST_UNIT_READY}, 6), 0).ok());
  EXPECT_GT(rig.loop().Now(), before);
  EXPECT_EQ(SRB_STATUS(send({0, 0, 0}, Cdb({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 6), 36).srb_status),
            SRB_STATUS_NO_DEVICE);
  host::Result luns = send({0, 0, 0}, Cdb({SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 12), 16);
  ASSERT_TRUE(luns.ok());
  EXPECT_EQ(luns.transferred, 16u);
  EXPECT_EQ(buffer[3], 8);
  EXPECT_EQ(SRB_STATUS(send({0, 1, 0}, Cdb({SCSIOP_TEST_UNIT_READY}, 6), 0).srb_status), SRB_STATUS_NO_DEVICE);
  EXPECT_EQ(SRB_STATUS(send({0, 0, 1}, Cdb({SCSIOP_TEST_UNIT_READY}, 6), 0).srb_status), SRB_STATUS_INVALID_LUN);
  EXPECT_EQ(rig.host().FindLun("hba1", {0, 0, 0}), nullptr);
  // The global adapter's arrays are still there.
  EXPECT_NE(rig.ArrayLun(1), nullptr);
}

}  // namespace
