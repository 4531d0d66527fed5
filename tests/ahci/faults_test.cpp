#include "ahci_fixture.h"
