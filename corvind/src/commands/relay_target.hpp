// The relay that the pre-flight egress check reaches: the host of the built-in
// relay URL, on port 443.
#pragma once

#include "corvind/commands/doctor.hpp"

namespace corvind::doctor {
RelayTarget builtin_relay_target();
}  // namespace corvind::doctor
