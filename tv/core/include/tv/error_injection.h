// Named error-injection points for testing the core's error paths. Each point is bound to one step
// routine of an IO state machine; while it is armed, the step fails the IOs it finishes with
// status 25 a given number of times, for one device or for all. The management protocol lists and
// arms the points; the tables are built once at cache initialisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tv/ioc.h"

#define TV_INJECTION_TABLE_ENTRIES 50u
#define TV_INJECTION_NAME_BYTES 60u
#define TV_INJECTION_ANY_DEVICE 0xFFFFu
#define TV_INJECTION_TABLE_BYTES (TV_INJECTION_TABLE_ENTRIES * 96u)

struct TV_ErrorInjectionEntry {
  uint64_t Reserved;  // entry 0 of a listed table: the configuration generation
  char Name[TV_INJECTION_NAME_BYTES];
  uint32_t Index;
  uint32_t Reserved2;
  uint32_t Remaining;     // times the point still fires; 0 disarmed (entry 0: the registered count)
  uint32_t DeviceFilter;  // the array or mapped device whose IO fails; 0xFFFF any
  TV_IocCallback Routine;
};
static_assert(sizeof(TV_ErrorInjectionEntry) == 96);
static_assert(offsetof(TV_ErrorInjectionEntry, Name) == 8 && offsetof(TV_ErrorInjectionEntry, Index) == 68);
static_assert(offsetof(TV_ErrorInjectionEntry, Remaining) == 76 && offsetof(TV_ErrorInjectionEntry, DeviceFilter) == 80);
static_assert(offsetof(TV_ErrorInjectionEntry, Routine) == 88);

enum TV_InjectionTableId : uint32_t { TV_INJECTION_PLAIN = 0, TV_INJECTION_BBR = 1, TV_INJECTION_MEM = 2 };

extern TV_ErrorInjectionEntry TV_ErrorInjectionTable[TV_INJECTION_TABLE_ENTRIES];
extern TV_ErrorInjectionEntry TV_ErrorInjectionTableBBR[TV_INJECTION_TABLE_ENTRIES];
extern TV_ErrorInjectionEntry TV_ErrorInjectionTableMEM[TV_INJECTION_TABLE_ENTRIES];
extern uint32_t TV_ErrorInjectionCount, TV_ErrorInjectionCountBBR, TV_ErrorInjectionCountMEM;

void TV_InitErrorInjectionTable(void);

// Arms entry `index` of a table: 1, or 7 for an unknown table or an index outside the registered
// entries (entry 0 is reserved). A device of 0 arms for any.
uint32_t TV_ArmErrorInjection(uint32_t table, uint32_t index, uint32_t count, uint32_t device);

// The check of a step: finds the step's entry of the plain table on first use (keeping its index
// in *point) and, while the entry is armed for the IOC's array or mapped device, forces status 25
// on the IOC and counts the firing down. True when it fired.
bool TV_ErrorInjectionFires(TV_IocCallback routine, uint32_t* point, TV_IOC* ioc);

// The step's own check, with the index kept beside the step.
#define TV_INJECTION_POINT(routine, ioc)                   \
  do {                                                     \
    static uint32_t tvInjectionPoint;                      \
    TV_ErrorInjectionFires((routine), &tvInjectionPoint, (ioc)); \
  } while (0)

// The name of a registered routine from any table, or null.
const char* TV_ErrorInjectionName(TV_IocCallback routine);

// The listing of a table: its count and the generation into entry 0, then the 50 entries
// (4800 bytes) into `reply`. 1, or 7 for an unknown table.
uint32_t TV_ListErrorInjectionTable(uint32_t table, uint64_t generation, uint8_t* reply);
