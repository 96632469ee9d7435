// Units on a shared-memory channel: each unit is one ring-buffer record, so
// writers in any thread append lock-free and the drain hands units out whole.
// A batch of units takes one reservation of the ring.
#include <vector>

#include "koshm.h"
#include "transport_internal.h"

namespace ko::transport {

Status writeShmUnit(uintptr_t handle, const unsigned char *unit, std::size_t size) {
    auto *rambo = reinterpret_cast<RamboHandle *>(handle);
    int32_t result = ossRamboSlotCopy(rambo, unit, static_cast<uint32_t>(size));
    if (result != 0) return Status::failure(KOTRANSPORT_ERR_SHM, static_cast<uint32_t>(result));
    return Status::success();
}

Status writeShmUnits(uintptr_t handle, const unsigned char *units, const uint32_t *sizes, uint32_t count) {
    thread_local std::vector<ossRamboRecord> records;
    records.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        records[i] = ossRamboRecord{units, sizes[i]};
        units += sizes[i];
    }
    auto *rambo = reinterpret_cast<RamboHandle *>(handle);
    int32_t result = ossRamboBatchCopy(rambo, records.data(), count);
    if (result != 0) return Status::failure(KOTRANSPORT_ERR_SHM, static_cast<uint32_t>(result));
    return Status::success();
}

}  // namespace ko::transport
