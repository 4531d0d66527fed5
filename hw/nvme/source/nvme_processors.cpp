// Processors of the machine as the NVMe driver sees them: groups, NUMA nodes and the processor
// table, and which queue pair a processor submits on.
#include <cstring>

#include "nvme_private.h"

namespace {

// Processors named by an affinity mask, one for each set bit: 0xFF gives 8.
uint32_t Bits(uint64_t mask) { return static_cast<uint32_t>(__builtin_popcountll(mask)); }

// Builds the group table, in which FirstProcessor is the running sum of the processor counts of
// the groups before. Groups of 64 and 8 processors get FirstProcessor 0 and 64, so processor 3 of
// the second group is 67 in the flat numbering that FillProcessorTable and NVMeMapCore2Queue use.
// One unreadable affinity fails the whole step, since a missing count would shift the numbers of
// later groups.
bool Groups(NVMeDeviceExtension* nvme) {
  USHORT groups = 0;
  if (StorPortGetActiveGroupCount(nvme->AdapterExtension, &groups) != STOR_STATUS_SUCCESS || groups == 0) {
    NVME_PRINT("NVMeEnumNumaCores: Failed to retrieve number of group.\n");
    return false;
  }
  nvme->ProcessorGroups = groups;
  nvme->pGroupTable =
      static_cast<NVMeGroupEntry*>(NVMeAllocatePool(nvme, groups * static_cast<uint32_t>(sizeof(NVMeGroupEntry))));
  if (!nvme->pGroupTable) return false;
  uint32_t first = 0;
  for (USHORT g = 0; g < groups; g++) {
    KAFFINITY mask = 0;
    if (StorPortGetGroupAffinity(nvme->AdapterExtension, g, &mask) != STOR_STATUS_SUCCESS) {
      NVME_PRINT("NVMeEnumNumaCores: Failed to retrieve group affinity(%d).\n", g);
      return false;
    }
    NVMeGroupEntry& e = nvme->pGroupTable[g];
    e.FirstProcessor = first;
    e.ProcessorCount = Bits(mask);
    e.AffinityMask = mask;
    e.Group = g;
    first += e.ProcessorCount;
  }
  return true;
}

// The NUMA relationship records, NUMA node extended first; null when the port has neither.
PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX Relationship(NVMeDeviceExtension* nvme, ULONG* length,
                                                      LOGICAL_PROCESSOR_RELATIONSHIP* kind) {
  *kind = RelationNumaNodeEx;
  *length = 0;
  // A call without a buffer asks for the size, so "buffer too small" is the answer that shows the
  // relationship is supported; another status falls back to the plain NUMA node records.
  if (StorPortGetLogicalProcessorRelationship(nvme->AdapterExtension, nullptr, *kind, nullptr, length) !=
      STOR_STATUS_BUFFER_TOO_SMALL) {
    NVME_PRINT("NVMeEnumNumaCores: API failed with RelationNumaNodeEx.\n");
    *kind = RelationNumaNode;
    *length = 0;
    if (StorPortGetLogicalProcessorRelationship(nvme->AdapterExtension, nullptr, *kind, nullptr, length) !=
        STOR_STATUS_BUFFER_TOO_SMALL) {
      NVME_PRINT("NVMeEnumNumaCores: StorPortGetLogicalProcessorRelationship failed .\n");
      return nullptr;
    }
  }
  // Eight bytes are the record header, whose Size field Nodes reads before it checks anything
  // else.
  if (*length < 8) return nullptr;
  auto* buffer = static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(NVMeAllocatePool(nvme, *length));
  if (!buffer) return nullptr;
  if (StorPortGetLogicalProcessorRelationship(nvme->AdapterExtension, nullptr, *kind, buffer, length) !=
      STOR_STATUS_SUCCESS) {
    // The caller owns the buffer on success alone, so a failed read gives it back here.
    if (!nvme->DumpMode) StorPortFreePool(nvme->AdapterExtension, buffer);
    return nullptr;
  }
  return buffer;
}

// The group table's entry of a group number, or null.
const NVMeGroupEntry* GroupEntry(const NVMeDeviceExtension* nvme, uint16_t group) {
  for (uint16_t g = 0; g < nvme->ProcessorGroups; g++)
    if (nvme->pGroupTable[g].Group == group) return &nvme->pGroupTable[g];
  return nullptr;
}

// Turns the relationship records into the node table and adds up ActiveProcessors, which sizes the
// processor table and later bounds the queue ids. The first record's size serves as the stride for
// the whole buffer: 96 bytes of 48-byte records make two nodes. A total of zero processors is a
// failure.
bool Nodes(NVMeDeviceExtension* nvme, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, ULONG length,
           LOGICAL_PROCESSOR_RELATIONSHIP kind) {
  const ULONG recordSize = buffer->Size;
  // Guards the division and the field reads below: the record must hold the fixed part and lie
  // within the buffer.
  if (recordSize < 8 + sizeof(NUMA_NODE_RELATIONSHIP) || recordSize > length) return false;
  nvme->NumaNodes = length / recordSize;
  nvme->pNodeTable = static_cast<NVMeNodeEntry*>(
      NVMeAllocatePool(nvme, nvme->NumaNodes * static_cast<uint32_t>(sizeof(NVMeNodeEntry))));
  if (!nvme->pNodeTable) return false;
  uint32_t total = 0;
  for (uint32_t n = 0; n < nvme->NumaNodes; n++) {
    auto* record = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(reinterpret_cast<uint8_t*>(buffer) +
                                                                              n * recordSize);
    NVMeNodeEntry& node = nvme->pNodeTable[n];
    node.Node = record->NumaNode.NodeNumber;
    // The plain relationship carries one group mask and a count of 0.
    uint32_t groups = kind == RelationNumaNode ? record->NumaNode.GroupCount + 1u : record->NumaNode.GroupCount;
    // The masks this record has room for, so that the count it claims cannot lead past its end. In
    // the 64-bit layout the masks start 24 bytes into the node part: a 48-byte record gives (48 -
    // 8 - 24) / 16 = 1.
    const uint32_t fit = (recordSize - 8 - offsetof(NUMA_NODE_RELATIONSHIP, GroupMask)) / sizeof(GROUP_AFFINITY);
    if (groups > fit) groups = fit;
    if (groups > NVME_NODE_GROUPS) groups = NVME_NODE_GROUPS;
    node.GroupCount = static_cast<uint16_t>(groups);
    node.ProcessorCount = 0;
    for (uint32_t g = 0; g < groups; g++) {
      node.Groups[g].Group = record->NumaNode.GroupMask[g].Group;
      node.Groups[g].AffinityMask = record->NumaNode.GroupMask[g].Mask;
      node.ProcessorCount += Bits(node.Groups[g].AffinityMask);
    }
    total += node.ProcessorCount;
  }
  nvme->ActiveProcessors = total;
  return total != 0;
}

// Walks nodes, their groups and the mask bits, but places each entry by flat processor number, not
// in walking order. NVMeAllocIoQueues adds the queue ids to the same entries later.
bool FillProcessorTable(NVMeDeviceExtension* nvme) {
  const uint32_t total = nvme->ActiveProcessors;
  nvme->pProcessorTable = static_cast<NVMeProcessorEntry*>(
      NVMeAllocatePool(nvme, total * static_cast<uint32_t>(sizeof(NVMeProcessorEntry))));
  if (!nvme->pProcessorTable) return false;
  uint32_t filled = 0;
  for (uint32_t n = 0; n < nvme->NumaNodes; n++) {
    const NVMeNodeEntry& node = nvme->pNodeTable[n];
    for (uint32_t g = 0; g < node.GroupCount; g++) {
      const NVMeGroupEntry* group = GroupEntry(nvme, node.Groups[g].Group);
      // Without the group's FirstProcessor, bit numbers cannot be turned into flat processor
      // numbers.
      if (!group) return false;
      for (uint32_t j = 0; j < 64; j++) {
        if (!(node.Groups[g].AffinityMask >> j & 1)) continue;
        const uint32_t processor = group->FirstProcessor + j;
        // A mask with holes names processors beyond the table: the enumeration fails first.
        if (processor >= total) {
          NVME_PRINT("NVMeEnumNumaCores: <Error> Cores number mismatch, %d, %d\n", total, processor + 1);
          return false;
        }
        nvme->pProcessorTable[processor].NumaNode = static_cast<uint16_t>(node.Node);
        nvme->pProcessorTable[processor].Group = node.Groups[g].Group;
        filled++;
      }
    }
  }
  if (total < filled) {
    NVME_PRINT("NVMeEnumNumaCores: <Error> Cores number mismatch, %d, %d\n", total, filled);
    return false;
  }
  return true;
}

}  // namespace

// Runs the steps in the order their results need: the group table gives the first number of each
// group, the node table the processor total, and the processor table is built from both. The
// highest node number and the active node count serve the debug messages alone.
BOOLEAN NVMeEnumNumaCores(NVMeDeviceExtension* nvme) {
  ULONG highest = 0;
  StorPortGetHighestNodeNumber(nvme->AdapterExtension, &highest);
  NVME_PRINT("NVMeEnumNumaCores: highest node number + 1 = %d\n", highest + 1);
  if (!Groups(nvme)) return FALSE;
  ULONG nodes = 0;
  StorPortGetActiveNodeCount(nvme->AdapterExtension, &nodes);
  NVME_PRINT("NVMeEnumNumaCores: active nodes = %d\n", nodes);
  ULONG length = 0;
  LOGICAL_PROCESSOR_RELATIONSHIP kind;
  PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer = Relationship(nvme, &length, &kind);
  if (!buffer) return FALSE;
  bool ok = Nodes(nvme, buffer, length, kind) && FillProcessorTable(nvme);
  // The records are copied into the node table by now, so the buffer goes back whether the steps
  // worked or not.
  if (!nvme->DumpMode) StorPortFreePool(nvme->AdapterExtension, buffer);
  if (!ok) return FALSE;
  NVME_PRINT("The total number of CPU cores %d.\n", nvme->ActiveProcessors);
  return TRUE;
}

// Gives the group and the number within it; NVMeMapCore2Queue makes the flat number from them.
// Zeroing first lets crash-dump mode report processor 0 of group 0 without asking the port.
bool NVMeCurrentProcessor(NVMeDeviceExtension* nvme, PROCESSOR_NUMBER* number) {
  memset(number, 0, sizeof(*number));
  if (nvme->DumpMode) return true;
  return StorPortGetCurrentProcessorNumber(nvme->AdapterExtension, number) == STOR_STATUS_SUCCESS;
}

// On an invalid processor the two outputs stay unwritten, so the status must be checked before
// they are used.
uint32_t NVMeMapCore2Queue(NVMeDeviceExtension* nvme, PPROCESSOR_NUMBER processor, uint16_t* subQueue,
                           uint16_t* cplQueue) {
  if (nvme->DumpMode || nvme->InterruptMode == NVME_INTERRUPT_LINE) {
    *subQueue = *cplQueue = 1;
    return STOR_STATUS_SUCCESS;
  }
  const NVMeGroupEntry* group = nvme->pGroupTable ? GroupEntry(nvme, processor->Group) : nullptr;
  const uint32_t number = (group ? group->FirstProcessor : 0) + processor->Number;
  if (!group || number >= nvme->ActiveProcessors || !nvme->pProcessorTable) {
    NVME_PRINT("NVMeMapCore2Queue: <Error> Invalid core number = %d.\n", number);
    return STOR_STATUS_UNSUCCESSFUL;
  }
  // The table's ids count once the learning has covered the active processors. Until then the
  // caller's processor does not matter: with CoresMapped at 2, the answer is queue 3.
  if (nvme->CoresMapped == nvme->ActiveProcessors) {
    *subQueue = nvme->pProcessorTable[number].SubQueueId;
    *cplQueue = nvme->pProcessorTable[number].CplQueueId;
  } else {
    // The queue now being learned.
    *subQueue = *cplQueue = static_cast<uint16_t>(nvme->CoresMapped + 1);
  }
  return STOR_STATUS_SUCCESS;
}
