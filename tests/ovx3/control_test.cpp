// Adapter control, unit control and WMI of a found adapter.
#include <gtest/gtest.h>

#include <cstring>

#include "bench.h"
#include "storport/wmilib.h"

namespace {

using dev::Ovx3Adapter;
using ovx3test::Bench;

// The serial number is the board tracer number of manufacturing page 0: all 32 characters.
TEST(Ovx3Control, SupportedTypesAndTheSerialNumber) {
  // The characters count 4 for "TRC-", 10 digits, a dash and 17 letters, A to Q, which makes 32. A
  // shorter string would no longer exercise the full field.
  const char* expected = "TRC-0123456789-ABCDEFGHIJKLMNOPQ";
  // The page goes into the model through the configure hook, so it is in place when the driver
  // finds the adapter.
  Bench b({.configure = [&](Ovx3Adapter& model) {
    model.SetPage(dev::ovx3::kPageManufacturing, 0, Ovx3Adapter::ManufacturingPage0(expected));
  }});
  ASSERT_TRUE(b.found());
  ASSERT_EQ(strlen(expected), 32u);
  std::vector<bool> supported = b.port().SupportedControlTypes(20);
  // Type 0 is the query for the list itself, 1 stops, 2 restarts and 17 asks for the serial
  // number. The index is printed on failure because a bare bool says nothing.
  for (unsigned t = 0; t < supported.size(); ++t)
    EXPECT_EQ(supported[t], t == 0 || t == 1 || t == 2 || t == 17) << t;

  STOR_ADAPTER_SERIAL_NUMBER serial;
  // The fill pattern makes a field the driver leaves unwritten show up as 0xCC instead of passing
  // as zero.
  memset(&serial, 0xCC, sizeof serial);
  EXPECT_EQ(b.port().Control(ScsiAdapterSerialNumber, &serial), ScsiAdapterControlSuccess);
  EXPECT_EQ(serial.Version, 1u);
  EXPECT_EQ(serial.Size, 268u);
  // The bound is inclusive, so the terminating zero is compared too. The loop after it checks that
  // the rest of the array was cleared over the fill pattern.
  for (size_t i = 0; i <= strlen(expected); ++i) EXPECT_EQ(serial.SerialNumber[i], static_cast<WCHAR>(expected[i]));
  for (size_t i = strlen(expected); i < STOR_ADAPTER_SERIAL_NUMBER_LENGTH; ++i) EXPECT_EQ(serial.SerialNumber[i], 0);
  // Types it does not list get success and nothing else (the port itself would not send them).
  SCSI_ADAPTER_CONTROL_STATUS status = ScsiAdapterControlUnsuccessful;
  // The entry point is called directly, past the port's own filter. The status starts as
  // unsuccessful, so success can only come from the driver.
  b.Run([&] { status = b.port().init_data().HwAdapterControl(&b.adapter(), ScsiSetBootConfig, nullptr); });
  EXPECT_EQ(status, ScsiAdapterControlSuccess);
}

TEST(Ovx3Control, StopHappensOnce) {
  struct Case {
    const char* name;
    // Applied after the adapter is found and before the stop, to put it in the state the case is
    // about.
    std::function<void(ovx3::Ovx3AdapterExtension&)> before;
    bool stops;
  } cases[] = {
      {"running", [](auto&) {}, true},
      {"already dead", [](auto& a) { a.AdapterKilled = 1; }, false},
      {"shutdown running", [](auto& a) { a.ShutdownState = 3; }, false},
      {"stop already asked for", [](auto& a) { a.StopRequested = 1; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    k.before(a);
    b.port().Control(ScsiStopAdapter, nullptr);
    // Reason 6 is recorded only by a stop that goes ahead; 0 means the request was turned away
    // early.
    EXPECT_EQ(a.ResetReason, k.stops ? 6u : 0u);
    // The flags are checked only for a real stop, because the last case sets StopRequested itself.
    if (k.stops) {
      EXPECT_EQ(a.StopRequested, 1);
      EXPECT_EQ(a.AdapterStarted, 0);
    }
  }
}

// A restart does nothing to a started adapter. For a stopped one it looks at the controller state:
// a ready controller gets the light message unit reset, a faulted one the soft reset, and a reset
// that cannot be done leaves the adapter stopped.
TEST(Ovx3Control, RestartChecksTheControllerFirst) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> before;
    uint32_t reason;
    // Text the model's log must contain; null means the log must stay empty.
    const char* logged;
    uint8_t started;
  } cases[] = {
      {"started: nothing", [](Bench& b) { b.adapter().AdapterStarted = 1; }, 0, nullptr, 1},
      {"enabled and ready: unit reset", [](Bench& b) { b.adapter().AdapterStarted = 0; }, 7, "message unit reset", 1},
      {"faulted: soft reset", [](Bench& b) {
         b.adapter().AdapterStarted = 0;
         // The fault code comes back in the refused case below: 0x3333 is 13107 in decimal, the
         // number expected after "scratchpad1".
         b.model().RaiseFault(0x3333);
       }, 7, "soft reset reason 10", 1},
      {"reset refused", [](Bench& b) {
         b.adapter().AdapterStarted = 0;
         b.model().RaiseFault(0x3333);
         // With the key never opening, the soft reset cannot be carried out, so the reason ends as
         // 8 instead of 7 and AdapterStarted stays 0.
         b.model().key_never_opens = true;
       }, 8, "scratchpad1 13107", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    k.before(b);
    // Bring-up talks to the controller as well; its lines must neither satisfy the search nor
    // spoil the check for an empty log.
    b.model().ClearLog();
    b.port().Control(ScsiRestartAdapter, nullptr);
    EXPECT_EQ(a.ResetReason, k.reason);
    EXPECT_EQ(a.AdapterStarted, k.started);
    if (k.logged) {
      EXPECT_TRUE(b.model().Logged(k.logged));
      EXPECT_EQ(a.StopRequested, 0);
    } else {
      EXPECT_TRUE(b.model().Log().empty());  // nothing reached the controller
    }
  }
}

TEST(Ovx3Control, UnitControlAnswersTheBusType) {
  Bench b({.configure = [](Ovx3Adapter& model) { model.facts[0].max_persistent_id = 128; }});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  // The forms are written straight into the table. The query reads them from there, so no device
  // has to be attached.
  a.Devices[5].Form = ovx3::kFormVirtualDisk;
  a.Devices[6].Form = ovx3::kFormSasSata;
  a.Devices[7].Form = ovx3::kFormPcie;
  PHW_UNIT_CONTROL control = b.port().init_data().HwUnitControl;
  // Asks for the bus type of LUN 0 at a path and target. BusType starts as unknown, so an answer
  // the driver does not fill in cannot match an expected type.
  auto busType = [&](uint8_t path, uint8_t target, STORAGE_BUS_TYPE* type) {
    STOR_ADDR_BTL8 address = {STOR_ADDRESS_TYPE_BTL8, 0, STOR_ADDR_BTL8_ADDRESS_LENGTH, path, target, 0, 0};
    STOR_UNIT_CONTROL_QUERY_BUS_TYPE query = {reinterpret_cast<PSTOR_ADDRESS>(&address), BusTypeUnknown};
    SCSI_UNIT_CONTROL_STATUS status = ScsiUnitControlUnsuccessful;
    b.Run([&] { status = control(&a, ScsiUnitQueryBusType, &query); });
    *type = query.BusType;
    return status;
  };
  STORAGE_BUS_TYPE type;
  EXPECT_EQ(busType(0, 5, &type), ScsiUnitControlSuccess);
  EXPECT_EQ(type, BusTypeRAID);
  EXPECT_EQ(busType(0, 6, &type), ScsiUnitControlSuccess);
  EXPECT_EQ(type, BusTypeSas);
  EXPECT_EQ(busType(0, 7, &type), ScsiUnitControlSuccess);
  // A PCIe device is reported as SAS as well, not as NVMe.
  EXPECT_EQ(type, BusTypeSas);
  EXPECT_EQ(busType(0, 128, &type), ScsiUnitControlUnsuccessful);  // index 128 of a 128-entry table
  // Path 1 begins at index 128, so target 0 there is the same missing entry as target 128 of path
  // 0.
  EXPECT_EQ(busType(1, 0, &type), ScsiUnitControlUnsuccessful);

  // The caller supplies the array and states its length in MaxControlType; the array is full size
  // here so that each type has a slot.
  struct {
    ULONG MaxControlType;
    BOOLEAN SupportedTypeList[ScsiUnitControlMax];
  } list = {ScsiUnitControlMax, {}};
  SCSI_UNIT_CONTROL_STATUS status;
  b.Run([&] { status = control(&a, ScsiQuerySupportedUnitControlTypes, &list); });
  EXPECT_EQ(status, ScsiUnitControlSuccess);
  for (unsigned t = 0; t < ScsiUnitControlMax; ++t) EXPECT_EQ(list.SupportedTypeList[t] != 0, t == 0 || t == 12) << t;
  // A unit control type outside the list fails, unlike an adapter control type outside its list,
  // which gets success.
  b.Run([&] { status = control(&a, ScsiUnitStart, nullptr); });
  EXPECT_EQ(status, ScsiUnitControlUnsuccessful);
}

// One WMI request and its expected outcome: status is the SRB status without its flag bits, length
// the transfer length the driver reports. That length can exceed the buffer: a 4-byte block asked
// for with 2 bytes overruns and still reports 4.
struct WmiCase {
  const char* name;
  uint8_t subfunction;
  uint8_t flags;
  const GUID* guid;
  uint32_t buffer;
  uint8_t status;
  uint32_t length;
  bool omit_block = false;
};

TEST(Ovx3Wmi, RequestsAreAnsweredThroughTheLibrary) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  static const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const GUID* ours = &ovx3::Ovx3WmiEventGuid;
  const WmiCase cases[] = {
      {"data block", IRP_MN_QUERY_ALL_DATA, SRB_WMI_FLAGS_ADAPTER_REQUEST, ours, 8, SRB_STATUS_SUCCESS, 4},
      {"small buffer", IRP_MN_QUERY_SINGLE_INSTANCE, SRB_WMI_FLAGS_ADAPTER_REQUEST, ours, 2, SRB_STATUS_DATA_OVERRUN, 4},
      {"another GUID", IRP_MN_QUERY_ALL_DATA, SRB_WMI_FLAGS_ADAPTER_REQUEST, &other, 8, SRB_STATUS_ERROR, 0},
      {"not for the adapter", IRP_MN_QUERY_ALL_DATA, 0, ours, 8, SRB_STATUS_SUCCESS, 0},
      {"no WMI block", IRP_MN_QUERY_ALL_DATA, SRB_WMI_FLAGS_ADAPTER_REQUEST, ours, 8, SRB_STATUS_ERROR, 0, true},
      {"registration", IRP_MN_REGINFO, SRB_WMI_FLAGS_ADAPTER_REQUEST, ours, 256, SRB_STATUS_SUCCESS,
       sizeof(SCSIWMI_REGINFO_ANSWER) + sizeof(GUID) + 12 * sizeof(WCHAR)},
  };
  for (const WmiCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> buffer(k.buffer, 0xEE);
    storport::Request r;
    r.function = SRB_FUNCTION_WMI;
    r.wmi_subfunction = k.subfunction;
    r.omit_data_block = k.omit_block;
    r.wmi_flags = k.flags;
    r.wmi_data_path = const_cast<GUID*>(k.guid);
    r.data = buffer.data();
    r.data_length = k.buffer;
    b.port().Submit(&r);
    // The request and its buffer live in this loop pass, so it must complete before they go out of
    // scope.
    ASSERT_TRUE(b.loop().RunUntil([&] { return r.completed; }));
    EXPECT_EQ(SRB_STATUS(r.srb_status), k.status);
    EXPECT_EQ(r.transferred, k.length);
    if (k.subfunction == IRP_MN_REGINFO) {
      EXPECT_EQ(memcmp(buffer.data() + sizeof(SCSIWMI_REGINFO_ANSWER), ours, sizeof(GUID)), 0);
      const auto* name = reinterpret_cast<const WCHAR*>(buffer.data() + sizeof(SCSIWMI_REGINFO_ANSWER) + sizeof(GUID));
      // The name follows the GUID directly and ends with a zero: 11 letters and the terminator are
      // the 12 characters in the expected length.
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"MofResource");
    }
  }
  b.loop().RunFor(1'000'000);  // the event-message DPC
  // This message comes from the case without a WMI block.
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "ExSRB does not have an expected CDB16 or 32 data block(WMI)"));

  // Enabling comes first, so that the disable has a set flag to clear. Neither request carries a
  // data buffer.
  for (uint8_t minor : {IRP_MN_ENABLE_EVENTS, IRP_MN_DISABLE_EVENTS}) {
    storport::Request r;
    r.function = SRB_FUNCTION_WMI;
    r.wmi_subfunction = minor;
    r.wmi_flags = SRB_WMI_FLAGS_ADAPTER_REQUEST;
    r.wmi_data_path = const_cast<GUID*>(ours);
    b.port().Submit(&r);
    ASSERT_TRUE(b.loop().RunUntil([&] { return r.completed; }));
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(a.WmiEventEnabled, minor == IRP_MN_ENABLE_EVENTS ? 1 : 0);
  }
}

}  // namespace
