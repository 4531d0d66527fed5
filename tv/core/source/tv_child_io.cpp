// Joins the child IOCs of an operation over several arrays or sides: the parent sets its expected
// and completed counts before it starts them.
#include "tv/array_drivers.h"

void TV_ChildIoDone(TV_IOC* child) {
  TV_IOC* parent = child->pParent;
  if (++parent->ChildrenCompletedIo == parent->ExpectedChildren) parent->Callback(parent);
}
