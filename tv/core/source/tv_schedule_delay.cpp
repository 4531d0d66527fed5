// Timed waits of the core. In a file of its own, so that a program that brings a timer stand-in
// of its own links that one in place of this.
#include "tv/periodic.h"

// PLACEHOLDER: timed waits through OsStartTimer come with the periodic work proper; until then an
// IOC that asks to wait continues at once.
void TV_ScheduleDelay(TV_IOC* ioc, uint32_t) { TV_ScheduleCallback(ioc); }
