// Pieces shared by the two halves of the Wi-Fi receiver's store (wifi_store.cpp: history, checks and
// finishing; wifi_store_file.cpp: receiving one file). Internal to the e2 layer.
#pragma once

#include <string_view>

#include "core/errors.h"

namespace merovane::e2::wifi::detail {

inline constexpr const char* TEMPORARY_SUFFIX = ".receiving";

bool is_native_file(std::string_view path);

// One of the few slots for whole-file hashes of check and repeated file requests, held for the object's
// lifetime: each hash holds one 8 MiB chunk, so many connections asking at once cannot multiply the
// receiver's memory. Waiting for a slot ends with ImportCancelled as soon as the event is set.
class HashingSlot {
  public:
    explicit HashingSlot(const CancelEvent* cancel);
    ~HashingSlot();
    HashingSlot(const HashingSlot&) = delete;
    HashingSlot& operator=(const HashingSlot&) = delete;
};

}  // namespace merovane::e2::wifi::detail
